#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what a person would install: the
# program finds its own library inside the package, every library it links comes from a
# package it depends on, the tray extension is recommended, and the desktop files and icons
# are where the desktop looks for them (and nothing starts for every user at login), and the
# systemd user unit runs the packaged program.
#   package_test.sh <build dir> <application id>
set -euo pipefail
build=$1
app_id=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack did not build the package"; }
deb=$(echo "$work"/out/*.deb)
[[ -f $deb ]] || fail "no package in $work/out"
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
# The dependencies' package names alone, one a line.
dependency_names=$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/^ *//; s/[ (:].*//')
echo "Depends: $depends"
echo "Recommends: $recommends"
[[ $recommends == *gnome-shell-extension-appindicator* ]] || fail "the tray extension is not recommended"
[[ $depends == *xdg-utils* ]] || fail "xdg-utils is not a dependency"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/quorvel-connect \
    "usr/share/applications/$app_id.desktop" \
    "usr/share/metainfo/$app_id.metainfo.xml" \
    "usr/share/icons/hicolor/scalable/apps/$app_id.svg"; do
    [[ -f $root/$file ]] || fail "the package lacks /$file"
done
for size in 16 22 24 32 48 64 128 256; do
    [[ -f $root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png ]] ||
        fail "the package lacks the ${size}px icon"
done
# The tray's symbolic icons, which the panel draws in its own colour, one per status tone.
for variant in "" -attention -error; do
    [[ -f $root/usr/share/icons/hicolor/symbolic/apps/$app_id$variant-symbolic.svg ]] ||
        fail "the package lacks the tray icon $app_id$variant-symbolic"
    [[ -f $root/usr/share/icons/hicolor/16x16/apps/$app_id$variant-symbolic.png ]] ||
        fail "the package lacks the 16px tray icon $app_id$variant-symbolic"
done
[[ ! -e $root/etc/xdg/autostart ]] || fail "the package starts the program for every user"
# The service mode's systemd user unit, running the program where the package puts it.
unit="$root/usr/lib/systemd/user/quorvel-connect.service"
[[ -f $unit ]] || fail "the package lacks /usr/lib/systemd/user/quorvel-connect.service"
grep -qxF "ExecStart=/usr/bin/quorvel-connect --headless" "$unit" ||
    fail "the unit does not start /usr/bin/quorvel-connect --headless: $(grep ExecStart "$unit")"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" >/dev/null

# The package a file belongs to; dpkg knows merged-/usr files under either path.
owner() {
    local path=$1
    dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null
}

program="$root/usr/bin/quorvel-connect"
linked=$(ldd "$program")
grep -qF "libquorvel-app.so => $root/usr/bin/../lib/" <<<"$linked" ||
    fail "the program does not find its library in the package: $linked"
for binary in "$program" "$root"/usr/lib/quorvel-connect/*.so*; do
    needed=$(readelf -d "$binary" | grep NEEDED)
    while read -r name arrow path _; do
        [[ $arrow == "=>" && -n $path && $path != "$root"* ]] || continue
        grep -qF "[$name]" <<<"$needed" || continue
        package=$(owner "$path" | head -n1 | cut -d: -f1) || fail "no package owns $path"
        grep -qxF "$package" <<<"$dependency_names" ||
            fail "$(basename "$binary") links $name from $package, which is not a dependency"
    done < <(ldd "$binary")
done
# The installed layout starts: the program finds its library and says what it is.
version=$(QT_QPA_PLATFORM=offscreen "$program" --version 2>&1) ||
    fail "the packaged program does not start: $version"
[[ $version == *quorvel-connect* ]] || fail "the packaged program says: $version"
# apt can install it here: every dependency is known to this system's package lists.
if ! apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1; then
    cat "$work/apt.log" >&2
    fail "apt cannot install the package"
fi
echo "The package is complete."
