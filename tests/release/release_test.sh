#!/usr/bin/env bash
# The release as an admin gets it: two builds of HEAD, in two different folders one after the
# other, each compiling from scratch without a compiler cache. The first is signed with a
# self-signed certificate made here, as whoever holds a code-signing certificate builds the
# release; its reproducible unsigned build, kept by the signing run, is packed unsigned as well.
#
# Both packages: exactly the .exe, the quick start and SHA256SUMS; the hashes hold; the same list
# beside the zip. Both builds gave a byte-identical unsigned .exe and zip. The signature verifies
# against the test's certificate (and against nothing else), the .exe carries the windowless
# starter signed as well (which removing its own signature turns back into the reproducible
# starter), removing the .exe's signature gives back the .exe linked around that signed starter,
# and the hash beside the signed zip is the reproducible build's. The signed packaged .exe passes
# the Wine smoke test with the version in the zip's name (version resource, --version, /health),
# and the unsigned packaged .exe runs. A wrong certificate password is told before anything is
# built.
#
# The first build is scripts/release.sh signing (it builds once and links the .exe again around
# the signed starter). The second is scripts/release.sh again, unless TAVREL_RELEASE_SECOND_BUILD
# names a Windows preset build folder of this checkout that was built from scratch without a
# compiler cache (scripts/test-all.sh names its own build/windows when it created it): its .exe is
# then the second build, and release.sh packs it. That build is used only when it provably is of
# HEAD: configured from this checkout, no compiler launcher in its cache, no change to a tracked
# file, and nothing left for ninja to build for the .exe; otherwise release.sh builds a second time.
#
# Usage: tests/release/release_test.sh
# Needs a git checkout, the cross compiler, zip/unzip, openssl and osslsigncode, and what
# tests/wine/smoke_test.sh needs (WINEPREFIX, a running wineserver, TAVREL_TEST_PRINTER).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
source "$repo/tests/wine/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# The second build sits at another depth under another name, so any build path that reached the
# .exe would make the two differ.
first=$work/first
second=$work/second/a-longer-folder-name
mkdir -p "$work/second"
# Both builds are of the commit checked out when the test starts, even if HEAD moves meanwhile.
commit=$(git -C "$repo" rev-parse --verify HEAD) || { echo "not a git checkout: $repo" >&2; exit 2; }

release() {
    local build=$1 out=$2
    shift 2
    if ! bash "$repo/scripts/release.sh" --commit "$commit" --out "$out" --keep-build "$build" "$@" \
        >"$out.log" 2>&1; then
        echo "release.sh failed:"
        tail -n 30 "$out.log"
        return 1
    fi
}

# True when ninja has nothing left to build for the .exe in the build folder $1. A dry run alone
# cannot tell: CMake's check of its globbed source folders runs on every build, and in a dry run,
# which cannot see that the check changed nothing, it always looks like a reason to regenerate the
# build files, where ninja's dry run stops. So the build files are brought up to date for real
# first (CMake runs again only when its inputs changed; nothing is compiled), and the dry run then
# reads them through a manifest that no rule regenerates.
nothing_to_build() {
    local build=$1
    ninja -C "$build" build.ninja >/dev/null 2>&1 || return 1
    echo 'include build.ninja' >"$work/up-to-date.ninja"
    [[ $(ninja -C "$build" -f "$work/up-to-date.ninja" -n tavrel-print-agent 2>&1) == *"no work to do"* ]]
}

# The Windows preset build named by TAVREL_RELEASE_SECOND_BUILD, when it can stand in for the second
# build (see above); its folder, or nothing with the reason on stderr.
second_build_of_head() {
    local build=${TAVREL_RELEASE_SECOND_BUILD:-}
    [[ -n $build ]] || return 1
    if [[ ! -f $build/CMakeCache.txt || ! -f $build/tavrel-print-agent.exe ]]; then
        echo "$build holds no Windows build" >&2
    elif ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" "$build/CMakeCache.txt"; then
        echo "$build is not a build of this checkout ($repo)" >&2
    elif grep -Eq '^CMAKE_(CXX|C)_COMPILER_LAUNCHER:[A-Z]+=.+' "$build/CMakeCache.txt"; then
        echo "$build was built through a compiler launcher" >&2
    elif [[ -n $(git -C "$repo" status --porcelain --untracked-files=no) ]]; then
        echo "the checkout has changes that HEAD lacks" >&2
    elif ! nothing_to_build "$build"; then
        echo "$build is not up to date with the checkout" >&2
    else
        echo "$build"
        return 0
    fi
    return 1
}

# True when the file $1 holds the bytes of the file $2.
contains() {
    python3 -c 'import sys; a, b = (open(f, "rb").read() for f in sys.argv[1:]); sys.exit(b not in a)' "$1" "$2"
}

# A throwaway self-signed code-signing certificate, as whoever holds a real one signs with it.
signing=$work/signing
mkdir -p "$signing"
if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signing/key.pem" -out "$signing/cert.pem" \
    -days 2 -subj "/CN=Tavrel release test signing" -addext "extendedKeyUsage=codeSigning" \
    -addext "keyUsage=digitalSignature" >"$signing/openssl.log" 2>&1 ||
    ! openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/cert.pem" \
        -out "$signing/cert.p12" -passout pass:test-only-password >>"$signing/openssl.log" 2>&1; then
    fail signing "could not make the test certificate: $(tail -n 3 "$signing/openssl.log")"
    echo "$passed passed, $failed failed"
    exit 1
fi
sign_options=(--sign-pkcs12 "$signing/cert.p12" --sign-ca "$signing/cert.pem")

# Told before anything is built.
if TAVREL_SIGN_PASSWORD=wrong release "$work/sign-wrong" "$work/dist-wrong" "${sign_options[@]}" >/dev/null; then
    fail signing_wrong_password "release.sh succeeded with a wrong certificate password"
elif compgen -G "$work/dist-wrong/*.zip" >/dev/null; then
    fail signing_wrong_password "a package was written although signing failed"
elif ! grep -q "signing failed" "$work/dist-wrong.log"; then
    fail signing_wrong_password "no reason given: $(tail -n 3 "$work/dist-wrong.log")"
elif [[ -e $work/sign-wrong/build.log ]]; then
    fail signing_wrong_password "the build ran before the password was checked"
else
    pass signing_wrong_password
fi

# The first build, signed: built once, the starter signed, the .exe linked again around it and
# signed. The signing run keeps its reproducible unsigned build as unsigned-build.exe.
echo "--- the first build, signed with a self-signed certificate"
if ! TAVREL_SIGN_PASSWORD=test-only-password release "$first" "$work/dist1" "${sign_options[@]}"; then
    fail release_builds "the first release build failed"
    echo "$passed passed, $failed failed"
    exit 1
fi
exe1=$first/unsigned-build.exe
# The unsigned release of the same build: release.sh packs it without building.
if ! release "$work/pack-first" "$work/dist-unsigned" --exe "$exe1"; then
    fail release_builds "packing the first build unsigned failed"
    echo "$passed passed, $failed failed"
    exit 1
fi
pass release_builds

zips=("$work"/dist1/tavrel-print-agent-*-windows-x64.zip)
zip=${zips[0]}
zip_name=$(basename "$zip")
version=$(sed -n 's/^tavrel-print-agent-\([0-9]*\.[0-9]*\.[0-9]*\)-windows-x64\.zip$/\1/p' <<<"$zip_name")
unsigned_zips=("$work"/dist-unsigned/*.zip)
if ((${#zips[@]} != 1)) || [[ ! -f $zip || -z $version ]]; then
    fail package_name "expected one dist/tavrel-print-agent-X.Y.Z-windows-x64.zip, found: $(ls "$work/dist1")"
elif ((${#unsigned_zips[@]} != 1)) || [[ ${unsigned_zips[0]} != "$work/dist-unsigned/$zip_name" ]]; then
    fail package_name "the unsigned package is not named $zip_name: $(ls "$work/dist-unsigned")"
else
    pass package_name
fi

# The package in $1 (a release.sh output folder), unpacked into $2: what is wrong with it, or
# nothing. Each check's message names the package.
package_contents_problem() {
    local dist=$1 what=$2
    local listed
    # Exactly these three files, at the top of the zip.
    listed=$(unzip -Z1 "$dist/$zip_name" 2>&1 | sort | tr '\n' ' ')
    [[ $listed == "QUICKSTART.txt SHA256SUMS tavrel-print-agent.exe " ]] || echo "the $what zip holds: $listed"
}
package_hashes_problem() {
    local dist=$1 unpacked=$2 what=$3
    if ! (cd "$unpacked" && sha256sum --strict -c SHA256SUMS >"$work/check.out" 2>&1); then
        echo "$what package, sha256sum -c: $(cat "$work/check.out")"
    elif [[ $(wc -l <"$unpacked/SHA256SUMS") != 2 ]]; then
        echo "the $what package's SHA256SUMS does not list exactly the .exe and the quick start"
    elif ! cmp -s "$unpacked/SHA256SUMS" "$dist/SHA256SUMS"; then
        echo "the SHA256SUMS beside the $what zip differs from the one inside"
    elif ! (cd "$dist" && sha256sum --strict -c "$zip_name.sha256" >/dev/null 2>&1); then
        echo "the $what zip's .sha256 file does not match the zip"
    fi
}
quick_start_problem() {
    local quickstart=$1/QUICKSTART.txt what=$2
    if ! head -n 1 "$quickstart" | grep -qF "Tavrel print agent $version for Windows"; then
        echo "$what package: the first line does not name version $version: $(head -n 1 "$quickstart")"
    elif grep -q '@[A-Z]*@' "$quickstart"; then
        echo "$what package: an unfilled placeholder remains: $(grep -o '@[A-Z]*@' "$quickstart" | head -n 1)"
    elif ! grep -qF "Built from commit $commit" "$quickstart"; then
        echo "$what package: it does not name the commit $commit"
    elif [[ $(grep -c $'\r$' "$quickstart") != $(wc -l <"$quickstart") ]]; then
        echo "$what package: not every line ends with CR LF"
    elif ! grep -qF 'Get-FileHash tavrel-print-agent.exe -Algorithm SHA256' "$quickstart"; then
        echo "$what package: it does not say how to check the download"
    fi
}

signed=$work/signed
unsigned=$work/unsigned
mkdir -p "$signed" "$unsigned"
unzip -q "$zip" -d "$signed"
unzip -q "$work/dist-unsigned/$zip_name" -d "$unsigned"
# Each check holds for both packages: the first problem found fails it.
for check in contents hashes quick_start; do
    problem=""
    for package in "$work/dist1 $signed signed" "$work/dist-unsigned $unsigned unsigned"; do
        read -r dist unpacked what <<<"$package"
        case $check in
            contents) problem=$(package_contents_problem "$dist" "$what") ;;
            hashes) problem=$(package_hashes_problem "$dist" "$unpacked" "$what") ;;
            quick_start) problem=$(quick_start_problem "$unpacked" "$what") ;;
        esac
        [[ -z $problem ]] || break
    done
    name=package_$check
    [[ $check != quick_start ]] || name=quick_start
    if [[ -n $problem ]]; then
        fail "$name" "$problem"
    else
        pass "$name"
    fi
done

# The second build, later and elsewhere: release.sh again, or the checkout's own build packed by it.
build2=$second/source/build/windows
if reference=$(second_build_of_head); then
    echo "--- the second build is $reference (built from scratch, without a compiler cache)"
    build2=$reference
    second_release=(--exe "$reference/tavrel-print-agent.exe")
else
    echo "--- the second build"
    second_release=()
fi
exe2=$build2/tavrel-print-agent.exe
starter2=$build2/tavrel-print-agent-start.exe
unsigned_sha_file=$work/dist1/$(basename "$zip_name" .zip).unsigned-exe.sha256
if ! release "$second" "$work/dist2" "${second_release[@]}"; then
    fail reproducible_exe "the second release build failed"
    second_built=""
else
    second_built=1
    hash1=$(sha256sum <"$exe1" | cut -d' ' -f1)
    hash2=$(sha256sum <"$exe2" | cut -d' ' -f1)
    unzip -q "$work/dist2/$zip_name" -d "$work/unpacked2"
    if [[ $hash1 != "$hash2" ]]; then
        fail reproducible_exe "two builds of one commit differ: $hash1 kept by the signing run in $first," \
            "$hash2 from $exe2; first differing bytes: $(cmp -l "$exe1" "$exe2" | head -n 5 | tr '\n' ' ')"
    elif ! cmp -s "$exe2" "$work/unpacked2/tavrel-print-agent.exe" ||
        ! cmp -s "$exe1" "$unsigned/tavrel-print-agent.exe"; then
        fail reproducible_exe "the zip's .exe is not the one the build made"
    elif [[ $(cut -d' ' -f1 "$unsigned_sha_file") != "$hash2" ]]; then
        fail reproducible_exe "the unsigned build's hash beside the signed zip is not the second build's"
    else
        pass reproducible_exe
    fi
    # Two builds of one commit, packed at different times in different folders.
    if cmp -s "$work/dist-unsigned/$zip_name" "$work/dist2/$zip_name"; then
        pass reproducible_zip
    else
        fail reproducible_zip "the two zips differ"
    fi
fi

# The signed package: the test certificate's verifying signature, over the .exe linked around the
# signed starter.
exe=$signed/tavrel-print-agent.exe
osslsigncode verify -in "$exe" -CAfile "$signing/cert.pem" -ignore-timestamp >"$signing/verify.out" 2>&1
verified=$?
# The same check against the system's certificates must fail: the test's certificate is trusted by
# nobody, so a verification that passes here checks nothing.
osslsigncode verify -in "$exe" -CAfile /etc/ssl/certs/ca-certificates.crt -ignore-timestamp \
    >"$signing/verify-system.out" 2>&1
verified_by_system=$?
osslsigncode remove-signature -in "$exe" -out "$signing/unsigned.exe" >/dev/null 2>&1
if ((verified != 0)) || ! grep -q "Signature verification: ok" "$signing/verify.out"; then
    fail signed_package "the signature does not verify: $(tail -n 5 "$signing/verify.out")"
elif ! grep -q "Subject: /CN=Tavrel release test signing" "$signing/verify.out"; then
    fail signed_package "the signature is not the test certificate's"
elif ((verified_by_system == 0)); then
    fail signed_package "the self-signed signature verified against the system's certificates"
elif cmp -s "$exe" "$exe1"; then
    fail signed_package "the packaged .exe is the unsigned build"
elif ! cmp -s "$signing/unsigned.exe" "$first/source/build/windows/tavrel-print-agent.exe"; then
    fail signed_package "without its signature the .exe differs from the .exe linked around the signed starter"
elif ! (cd "$signed" && sha256sum --strict -c SHA256SUMS >/dev/null 2>&1); then
    fail signed_package "SHA256SUMS does not match the signed package"
elif [[ $(cut -d' ' -f1 "$unsigned_sha_file") != "$(sha256sum <"$exe1" | cut -d' ' -f1)" ]]; then
    fail signed_package "the unsigned build's hash beside the zip is wrong"
else
    pass signed_package
fi

# The starter the .exe writes out at install is signed by the same certificate, and is the
# reproducible starter (the second build's) without its signature.
starter=$first/signed-starter/tavrel-print-agent-start.exe
osslsigncode verify -in "$starter" -CAfile "$signing/cert.pem" -ignore-timestamp \
    >"$signing/verify-starter.out" 2>&1
starter_verified=$?
osslsigncode remove-signature -in "$starter" -out "$signing/unsigned-starter.exe" >/dev/null 2>&1
if ((starter_verified != 0)) || ! grep -q "Subject: /CN=Tavrel release test signing" \
    "$signing/verify-starter.out"; then
    fail signed_starter "the starter's signature does not verify: $(tail -n 5 "$signing/verify-starter.out")"
elif [[ -z $second_built || ! -f $starter2 ]]; then
    fail signed_starter "no second build's starter to compare with"
elif ! cmp -s "$signing/unsigned-starter.exe" "$starter2"; then
    fail signed_starter "without its signature the starter differs from the reproducible one"
elif ! contains "$exe" "$starter"; then
    fail signed_starter "the signed .exe does not carry the signed starter"
elif contains "$exe" "$starter2"; then
    fail signed_starter "the signed .exe still carries the unsigned starter"
else
    pass signed_starter
fi

# The packaged .exe under Wine: version resource and manifest, the starter it carries, --version,
# /health, printers. Signed: Windows reads the signature from the file's security directory, and
# the code is the unsigned build's.
echo "--- Wine smoke test of the packaged signed .exe (version $version)"
if TAVREL_EXPECTED_VERSION=$version bash "$repo/tests/wine/smoke_test.sh" "$exe"; then
    pass packaged_exe_smoke_test
else
    fail packaged_exe_smoke_test "see the smoke test's lines above"
fi

# Each packaged .exe loads and runs: the signed one, and the unsigned one, which differs from it
# in the starter it carries and in having no signature.
for package in "$signed signed_exe_runs" "$unsigned unsigned_exe_runs"; do
    read -r unpacked name <<<"$package"
    if (cd "$unpacked" && timeout 120 wine ./tavrel-print-agent.exe --version </dev/null \
        >"$unpacked.version.out" 2>&1) &&
        [[ $(head -n 1 "$unpacked.version.out" | tr -d '\r') == "tavrel-print-agent $version" ]]; then
        pass "$name"
    else
        fail "$name" "--version of the packaged .exe under Wine: $(head -n 3 "$unpacked.version.out")"
    fi
done

echo "$passed passed, $failed failed"
((failed == 0))
