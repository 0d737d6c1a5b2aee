#!/usr/bin/env bash
# Builds the Windows release of a commit (default HEAD) and packs it for the shop admin:
#   dist/tavrel-print-agent-VERSION-windows-x64.zip   tavrel-print-agent.exe, QUICKSTART.txt, SHA256SUMS
#   dist/SHA256SUMS                                   the same list, beside the zip
#   dist/tavrel-print-agent-VERSION-windows-x64.zip.sha256
#
# The build starts from a clean copy of HEAD (git archive) in a temporary folder, compiled from
# scratch (no compiler cache), so nothing of the working tree or an earlier build can leak in.
# The .exe is reproducible: the same commit built anywhere, at any time, gives the same bytes.
#
# The .exe carries the windowless starter (tavrel-print-agent-start.exe, which it writes beside its
# installed copy for the start at logon). Signed, both are signed: the starter first, then the .exe
# is linked again with the signed starter inside and signed itself, since Smart App Control would
# block an unsigned starter. Removing the .exe's signature (osslsigncode remove-signature) gives
# back that second link byte for byte, and removing the starter's gives back the reproducible
# starter. The hash of the reproducible unsigned build, with its unsigned starter, is written
# beside the zip (dist/tavrel-print-agent-VERSION-windows-x64.unsigned-exe.sha256); the same commit
# built with -DTAVREL_EMBEDDED_STARTER=<the signed starter> (print-agent-start.exe of an install)
# gives the signed .exe without its signature.
#
# Usage: scripts/release.sh [--commit REV] [--out DIR] [--keep-build DIR] [--exe FILE]
#                           [--sign-pkcs12 FILE [--timestamp-url URL] [--sign-ca FILE]]
#   --commit REV       the commit to build (default HEAD)
#   --out DIR          where the files go (default: dist/ in the repository)
#   --keep-build DIR   build in DIR (created, must not exist) and keep it; default: a temporary
#                      folder that is removed afterwards
#   --exe FILE         package FILE, a build of that commit made elsewhere, instead of building
#                      (tests/release/release_test.sh packs an independent build with it); not
#                      with --sign-pkcs12, which links the .exe again around the signed starter
#   --sign-pkcs12 FILE sign the .exe (Authenticode, SHA-256) with the code-signing certificate and
#                      key in FILE (PKCS#12, .pfx/.p12); its password is read from the environment
#                      variable TAVREL_SIGN_PASSWORD (never from the command line, where other users
#                      of the machine could see it)
#   --timestamp-url URL  have the signature time-stamped by that RFC 3161 authority (the
#                      certificate seller names one), so that it stays valid after the certificate
#                      expires
#   --sign-ca FILE     the certificates (PEM) to verify the signature against after signing;
#                      default: the system's, /etc/ssl/certs/ca-certificates.crt
# Needs git, the mingw-w64 cross compiler, cmake, ninja and zip (scripts/install-packages.sh all);
# osslsigncode to sign.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$repo/dist
keep=""
revision=HEAD
given_exe=""
sign_pkcs12=""
timestamp_url=""
sign_ca=/etc/ssl/certs/ca-certificates.crt
while (($# > 0)); do
    case $1 in
        --commit) revision=${2:?--commit needs a revision}; shift 2 ;;
        --out) out=${2:?--out needs a folder}; shift 2 ;;
        --keep-build) keep=${2:?--keep-build needs a folder}; shift 2 ;;
        --exe) given_exe=$(realpath "${2:?--exe needs a file}"); shift 2 ;;
        --sign-pkcs12) sign_pkcs12=$(realpath "${2:?--sign-pkcs12 needs a file}"); shift 2 ;;
        --timestamp-url) timestamp_url=${2:?--timestamp-url needs a URL}; shift 2 ;;
        --sign-ca) sign_ca=$(realpath "${2:?--sign-ca needs a file}"); shift 2 ;;
        *) echo "usage: $0 [--commit REV] [--out DIR] [--keep-build DIR] [--exe FILE] [--sign-pkcs12 FILE [--timestamp-url URL] [--sign-ca FILE]]" >&2; exit 2 ;;
    esac
done
if [[ -z $sign_pkcs12 && -n $timestamp_url ]]; then
    echo "--timestamp-url is for signing: give --sign-pkcs12 too" >&2
    exit 2
fi
if [[ -n $sign_pkcs12 && -n $given_exe ]]; then
    echo "--exe cannot be signed: signing builds the .exe again around the signed starter" >&2
    exit 2
fi
if [[ -n $sign_pkcs12 ]]; then
    command -v osslsigncode >/dev/null || { echo "osslsigncode is missing (scripts/install-packages.sh all)" >&2; exit 2; }
    [[ -r $sign_pkcs12 ]] || { echo "cannot read the certificate file $sign_pkcs12" >&2; exit 2; }
    [[ -r $sign_ca ]] || { echo "cannot read the certificates to verify against: $sign_ca" >&2; exit 2; }
    # Signing comes after the build, minutes later: a wrong password or file is told at once
    # where openssl can open the file (osslsigncode still checks it when it signs).
    if command -v openssl >/dev/null &&
        ! TAVREL_SIGN_PASSWORD=${TAVREL_SIGN_PASSWORD:-} openssl pkcs12 -in "$sign_pkcs12" -noout \
            -passin env:TAVREL_SIGN_PASSWORD >/dev/null 2>&1 &&
        ! TAVREL_SIGN_PASSWORD=${TAVREL_SIGN_PASSWORD:-} openssl pkcs12 -legacy -in "$sign_pkcs12" \
            -noout -passin env:TAVREL_SIGN_PASSWORD >/dev/null 2>&1; then
        echo "signing failed: openssl cannot open $sign_pkcs12 with the password in TAVREL_SIGN_PASSWORD (a wrong password, or a file that is no PKCS#12 certificate and key)" >&2
        exit 1
    fi
fi
jobs=${TAVREL_BUILD_JOBS:-2}

for tool in git cmake ninja zip x86_64-w64-mingw32-g++-posix sha256sum; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-packages.sh all)" >&2; exit 2; }
done

cd "$repo"
commit=$(git rev-parse --verify "$revision^{commit}")
if [[ $revision == HEAD && -n $(git status --porcelain --untracked-files=no) ]]; then
    echo "note: the working tree has uncommitted changes; the release is built from HEAD ($commit) without them" >&2
fi

if [[ -n $keep ]]; then
    mkdir "$keep"  # fails when it exists: an old build must not be mixed in
    work=$(cd "$keep" && pwd)
else
    work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-release.XXXXXX")
    trap 'rm -rf "$work"' EXIT
fi

echo "building $commit in $work"
mkdir "$work/source"
git archive --format=tar "$commit" | tar -x -C "$work/source"

# A compiler cache could hand back objects compiled elsewhere; a release is compiled here.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
export CCACHE_DISABLE=1
# Anything that still reads the clock (windres, tar, zip) sees the commit's time.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH

(
    cd "$work/source"
    cmake --preset windows -DBUILD_TESTING=OFF >"$work/configure.log"
    if [[ -n $given_exe ]]; then
        cp "$given_exe" build/windows/tavrel-print-agent.exe
    else
        cmake --build build/windows -j"$jobs" --target tavrel-print-agent >"$work/build.log"
    fi
) || { echo "the build failed; its output:" >&2; tail -n 40 "$work/configure.log" "$work/build.log" >&2; exit 1; }

build=$work/source/build/windows
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "cannot read the version from the build" >&2; exit 1; }
name=tavrel-print-agent-$version-windows-x64

# The package: the .exe, the admin's quick start (Windows line ends, for Notepad) and the hashes.
stage=$work/stage
mkdir -p "$stage"
unsigned_sha=$(sha256sum <"$build/tavrel-print-agent.exe" | cut -d' ' -f1)
if [[ -n $sign_pkcs12 ]]; then
    # The password goes to osslsigncode through a file only this user can read, not its command line.
    password_file=$work/sign-password
    (umask 077 && printf '%s' "${TAVREL_SIGN_PASSWORD:-}" >"$password_file")
    trap 'rm -f "$password_file"; [[ -n $keep ]] || rm -rf "$work"' EXIT
    # Signs $1 into $2 and verifies the signature; $3 names the file in messages.
    sign_file() {
        local sign=(osslsigncode sign -pkcs12 "$sign_pkcs12" -readpass "$password_file" -h sha256
            -n "Tavrel print agent" -in "$1" -out "$2")
        [[ -z $timestamp_url ]] || sign+=(-ts "$timestamp_url")
        if ! "${sign[@]}" >"$work/sign.log" 2>&1; then
            echo "signing failed for the $3 (a wrong password, a file that is no PKCS#12 certificate and key, or an unreachable time-stamp authority); osslsigncode said:" >&2
            tail -n 20 "$work/sign.log" >&2
            return 1
        fi
        local verify=(osslsigncode verify -in "$2" -CAfile "$sign_ca")
        [[ -n $timestamp_url ]] && verify+=(-TSA-CAfile "$sign_ca") || verify+=(-ignore-timestamp)
        if ! "${verify[@]}" >"$work/verify.log" 2>&1; then
            echo "the signed $3 does not verify against $sign_ca; osslsigncode said:" >&2
            tail -n 20 "$work/verify.log" >&2
            return 1
        fi
        # Signing may add nothing but the signature: without it, the bytes are the file signed.
        rm -f "$work/unsigned-again.exe"  # osslsigncode overwrites no file
        osslsigncode remove-signature -in "$2" -out "$work/unsigned-again.exe" >/dev/null
        if ! cmp -s "$work/unsigned-again.exe" "$1"; then
            echo "the signed $3 without its signature differs from the build" >&2
            return 1
        fi
    }
    # The starter first: the .exe writes it out at install, where Smart App Control would block
    # it unsigned. Then the .exe, linked again with the signed starter inside.
    mkdir -p "$work/signed-starter"
    signed_starter=$work/signed-starter/tavrel-print-agent-start.exe
    sign_file "$build/tavrel-print-agent-start.exe" "$signed_starter" "starter" || exit 1
    cp "$build/tavrel-print-agent.exe" "$work/unsigned-build.exe"
    (
        cd "$work/source"
        cmake --preset windows -DBUILD_TESTING=OFF -DTAVREL_EMBEDDED_STARTER="$signed_starter" \
            >>"$work/configure.log"
        cmake --build build/windows -j"$jobs" --target tavrel-print-agent >>"$work/build.log"
    ) || { echo "linking the .exe with the signed starter failed; its output:" >&2; tail -n 40 "$work/build.log" >&2; exit 1; }
    sign_file "$build/tavrel-print-agent.exe" "$stage/tavrel-print-agent.exe" ".exe" || exit 1
    rm -f "$password_file"
    echo "signed and verified: $(grep -m1 -i 'subject' "$work/verify.log" | sed 's/^[[:space:]]*//')"
else
    cp "$build/tavrel-print-agent.exe" "$stage/"
fi
sed "s/@VERSION@/$version/g; s/@COMMIT@/$commit/g; s/\$/\r/" "$work/source/docs/release/QUICKSTART.txt" >"$stage/QUICKSTART.txt"
(cd "$stage" && sha256sum tavrel-print-agent.exe QUICKSTART.txt >SHA256SUMS)
# Fixed times and order, no extra attributes: the same commit gives the same zip.
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*
(cd "$stage" && TZ=UTC zip -X -q -D "$work/$name.zip" tavrel-print-agent.exe QUICKSTART.txt SHA256SUMS)

mkdir -p "$out"
rm -f "$out/$name.zip" "$out/$name.zip.sha256" "$out/SHA256SUMS" "$out/$name.unsigned-exe.sha256"
cp "$work/$name.zip" "$stage/SHA256SUMS" "$out/"
(cd "$out" && sha256sum "$name.zip" >"$name.zip.sha256")
if [[ -n $sign_pkcs12 ]]; then
    echo "$unsigned_sha  tavrel-print-agent.exe" >"$out/$name.unsigned-exe.sha256"
fi

echo "version $version, commit $commit"
cat "$out/SHA256SUMS"
echo "wrote $out/$name.zip"
