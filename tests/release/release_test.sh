#!/usr/bin/env bash
# The release as an admin gets it: two builds of HEAD, in two different folders one after the
# other, each compiling from scratch without a compiler cache. Checks the package (exactly the
# .exe, the quick start and SHA256SUMS; the hashes hold; the same list beside the zip), that both
# builds gave a byte-identical .exe and zip, and that the packaged .exe passes the Wine smoke test
# with the version in the zip's name (version resource, --version, /health). Then signs a third
# build with a self-signed certificate made here: the signature verifies against it (and against
# nothing else), the .exe carries the windowless starter signed as well (which removing its own
# signature turns back into the reproducible starter), removing the .exe's signature gives back
# the .exe linked around that signed starter, the hash beside the zip is the reproducible build's,
# and the signed .exe runs.
#
# The first build is scripts/release.sh. The second is scripts/release.sh again, unless
# TAVREL_RELEASE_SECOND_BUILD names a Windows preset build folder of this checkout that was built
# from scratch without a compiler cache (scripts/test-all.sh names its own build/windows when it
# created it): its .exe is then the second build, and release.sh packs it. That build is used only
# when it provably is of HEAD: configured from this checkout, no compiler launcher in its cache, no
# change to a tracked file, and nothing left for ninja to build for the .exe; otherwise release.sh
# builds a second time.
#
# Usage: tests/release/release_test.sh
# Needs a git checkout, the cross compiler, zip/unzip, and what tests/wine/smoke_test.sh needs
# (WINEPREFIX, a running wineserver, TAVREL_TEST_PRINTER).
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
    elif [[ $(ninja -C "$build" -n tavrel-print-agent 2>&1) != *"no work to do"* ]]; then
        echo "$build is not up to date with the checkout" >&2
    else
        echo "$build"
        return 0
    fi
    return 1
}

if ! release "$first" "$work/dist1"; then
    fail release_builds "the first release build failed"
    echo "$passed passed, $failed failed"
    exit 1
fi
pass release_builds

zips=("$work"/dist1/tavrel-print-agent-*-windows-x64.zip)
zip=${zips[0]}
version=$(basename "$zip" | sed -n 's/^tavrel-print-agent-\([0-9]*\.[0-9]*\.[0-9]*\)-windows-x64\.zip$/\1/p')
if ((${#zips[@]} != 1)) || [[ ! -f $zip || -z $version ]]; then
    fail package_name "expected one dist/tavrel-print-agent-X.Y.Z-windows-x64.zip, found: $(ls "$work/dist1")"
else
    pass package_name
fi

# Exactly these three files, at the top of the zip.
listed=$(unzip -Z1 "$zip" 2>&1 | sort | tr '\n' ' ')
if [[ $listed != "QUICKSTART.txt SHA256SUMS tavrel-print-agent.exe " ]]; then
    fail package_contents "the zip holds: $listed"
else
    pass package_contents
fi

unpacked=$work/unpacked
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
if ! (cd "$unpacked" && sha256sum --strict -c SHA256SUMS >"$work/check.out" 2>&1); then
    fail package_hashes "sha256sum -c: $(cat "$work/check.out")"
elif [[ $(wc -l <"$unpacked/SHA256SUMS") != 2 ]]; then
    fail package_hashes "SHA256SUMS does not list exactly the .exe and the quick start"
elif ! cmp -s "$unpacked/SHA256SUMS" "$work/dist1/SHA256SUMS"; then
    fail package_hashes "the SHA256SUMS beside the zip differs from the one inside"
elif ! (cd "$work/dist1" && sha256sum --strict -c "$(basename "$zip").sha256" >/dev/null 2>&1); then
    fail package_hashes "the zip's .sha256 file does not match the zip"
else
    pass package_hashes
fi

quickstart=$unpacked/QUICKSTART.txt
if ! head -n 1 "$quickstart" | grep -qF "Tavrel print agent $version for Windows"; then
    fail quick_start "the first line does not name version $version: $(head -n 1 "$quickstart")"
elif grep -q '@[A-Z]*@' "$quickstart"; then
    fail quick_start "an unfilled placeholder remains: $(grep -o '@[A-Z]*@' "$quickstart" | head -n 1)"
elif ! grep -qF "Built from commit $commit" "$quickstart"; then
    fail quick_start "it does not name the commit $commit"
elif [[ $(grep -c $'\r$' "$quickstart") != $(wc -l <"$quickstart") ]]; then
    fail quick_start "not every line ends with CR LF"
elif ! grep -qF 'Get-FileHash tavrel-print-agent.exe -Algorithm SHA256' "$quickstart"; then
    fail quick_start "it does not say how to check the download"
else
    pass quick_start
fi

# The second build, later and elsewhere: release.sh again, or the checkout's own build packed by it.
exe2=$second/source/build/windows/tavrel-print-agent.exe
if reference=$(second_build_of_head); then
    echo "--- the second build is $reference (built from scratch, without a compiler cache)"
    exe2=$reference/tavrel-print-agent.exe
    second_release=(--exe "$exe2")
else
    second_release=()
fi
if ! release "$second" "$work/dist2" "${second_release[@]}"; then
    fail reproducible_exe "the second release build failed"
else
    exe1=$first/source/build/windows/tavrel-print-agent.exe
    hash1=$(sha256sum <"$exe1" | cut -d' ' -f1)
    hash2=$(sha256sum <"$exe2" | cut -d' ' -f1)
    if [[ $hash1 != "$hash2" ]]; then
        fail reproducible_exe "two builds of one commit differ: $hash1 in $first, $hash2 from $exe2;" \
            "first differing bytes: $(cmp -l "$exe1" "$exe2" | head -n 5 | tr '\n' ' ')"
    elif ! cmp -s "$exe1" "$unpacked/tavrel-print-agent.exe"; then
        fail reproducible_exe "the zip's .exe is not the one the build made"
    else
        pass reproducible_exe
    fi
    if cmp -s "$zip" "$work/dist2/$(basename "$zip")"; then
        pass reproducible_zip
    else
        fail reproducible_zip "the two zips differ"
    fi
fi

# The packaged .exe under Wine: version resource and manifest, --version, /health, printers.
echo "--- Wine smoke test of the packaged .exe (version $version)"
if TAVREL_EXPECTED_VERSION=$version bash "$repo/tests/wine/smoke_test.sh" "$unpacked/tavrel-print-agent.exe"; then
    pass packaged_exe_smoke_test
else
    fail packaged_exe_smoke_test "see the smoke test's lines above"
fi

# Signing, as whoever holds a code-signing certificate does it, with a throwaway self-signed one.
echo "--- signing a build with a self-signed certificate"
signing=$work/signing
mkdir -p "$signing"
if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$signing/key.pem" -out "$signing/cert.pem" \
    -days 2 -subj "/CN=Tavrel release test signing" -addext "extendedKeyUsage=codeSigning" \
    -addext "keyUsage=digitalSignature" >"$signing/openssl.log" 2>&1 ||
    ! openssl pkcs12 -export -inkey "$signing/key.pem" -in "$signing/cert.pem" \
        -out "$signing/cert.p12" -passout pass:test-only-password >>"$signing/openssl.log" 2>&1; then
    fail signing "could not make the test certificate: $(tail -n 3 "$signing/openssl.log")"
else
    exe1=$first/source/build/windows/tavrel-print-agent.exe
    # Told before anything is built.
    if TAVREL_SIGN_PASSWORD=wrong release "$work/sign-wrong" "$work/dist-wrong" \
        --sign-pkcs12 "$signing/cert.p12" --sign-ca "$signing/cert.pem" >/dev/null; then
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

    # Signing links the .exe again around the signed starter, so it builds (a third time).
    if ! TAVREL_SIGN_PASSWORD=test-only-password release "$work/sign" "$work/dist-signed" \
        --sign-pkcs12 "$signing/cert.p12" --sign-ca "$signing/cert.pem"; then
        fail signed_package "release.sh could not sign"
    else
        signed=$work/signed
        mkdir -p "$signed"
        unzip -q "$work/dist-signed/$(basename "$zip")" -d "$signed"
        exe=$signed/tavrel-print-agent.exe
        osslsigncode verify -in "$exe" -CAfile "$signing/cert.pem" -ignore-timestamp \
            >"$signing/verify.out" 2>&1
        verified=$?
        # The same check against the system's certificates must fail: the test's certificate is
        # trusted by nobody, so a verification that passes here checks nothing.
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
        elif ! cmp -s "$signing/unsigned.exe" "$work/sign/source/build/windows/tavrel-print-agent.exe"; then
            fail signed_package "without its signature the .exe differs from the .exe linked around the signed starter"
        elif ! cmp -s "$work/sign/unsigned-build.exe" "$exe1"; then
            fail signed_package "the signing run's unsigned build differs from the reproducible build"
        elif ! (cd "$signed" && sha256sum --strict -c SHA256SUMS >/dev/null 2>&1); then
            fail signed_package "SHA256SUMS does not match the signed package"
        elif [[ $(cut -d' ' -f1 "$work/dist-signed/$(basename "$zip" .zip).unsigned-exe.sha256") != \
            "$(sha256sum <"$exe1" | cut -d' ' -f1)" ]]; then
            fail signed_package "the unsigned build's hash beside the zip is wrong"
        else
            pass signed_package
        fi
        # The starter the .exe writes out at install is signed by the same certificate, and is
        # the reproducible starter without its signature.
        starter=$work/sign/signed-starter/tavrel-print-agent-start.exe
        osslsigncode verify -in "$starter" -CAfile "$signing/cert.pem" -ignore-timestamp \
            >"$signing/verify-starter.out" 2>&1
        starter_verified=$?
        osslsigncode remove-signature -in "$starter" -out "$signing/unsigned-starter.exe" >/dev/null 2>&1
        if ((starter_verified != 0)) || ! grep -q "Subject: /CN=Tavrel release test signing" \
            "$signing/verify-starter.out"; then
            fail signed_starter "the starter's signature does not verify: $(tail -n 5 "$signing/verify-starter.out")"
        elif ! cmp -s "$signing/unsigned-starter.exe" "$first/source/build/windows/tavrel-print-agent-start.exe"; then
            fail signed_starter "without its signature the starter differs from the reproducible one"
        elif ! python3 -c 'import sys; a, b = (open(f, "rb").read() for f in sys.argv[1:]); sys.exit(b not in a)' \
            "$exe" "$starter"; then
            fail signed_starter "the signed .exe does not carry the signed starter"
        elif python3 -c 'import sys; a, b = (open(f, "rb").read() for f in sys.argv[1:]); sys.exit(b not in a)' \
            "$exe" "$first/source/build/windows/tavrel-print-agent-start.exe"; then
            fail signed_starter "the signed .exe still carries the unsigned starter"
        else
            pass signed_starter
        fi
        # Windows reads the signature from the file's security directory: a signed .exe must
        # still load and run.
        if (cd "$signed" && timeout 120 wine ./tavrel-print-agent.exe --version </dev/null \
            >"$signing/version.out" 2>&1) &&
            [[ $(head -n 1 "$signing/version.out" | tr -d '\r') == "tavrel-print-agent $version" ]]; then
            pass signed_exe_runs
        else
            fail signed_exe_runs "--version of the signed .exe under Wine: $(head -n 3 "$signing/version.out")"
        fi
    fi
fi

echo "$passed passed, $failed failed"
((failed == 0))
