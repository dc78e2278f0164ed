#!/usr/bin/env bash
# Makes the Debian package of the server with dpkg-deb.
#
#   scripts/package.sh              builds build-deb (Release, without the tests)
#                                   and writes build/quorvel_<version>_<arch>.deb
#   scripts/package.sh <build dir>  packages that build's binaries (brought up to
#                                   date) and writes the .deb into it
#
# The version is the first entry of packaging/deb/changelog. The last line
# printed is the path of the .deb.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ge 1 ]; then
  build=$1
  out=$1
  cache=$build/CMakeCache.txt
  if [ ! -f "$cache" ]; then
    echo "$build is not a build directory" >&2
    exit 2
  fi
  # Sanitizer, fuzz and debug builds are for tests, not for machines that serve.
  if grep -Eq '^QUORVEL_SANITIZE:[A-Z]+=.|^QUORVEL_FUZZ:BOOL=ON$' "$cache" ||
    ! grep -Eq '^CMAKE_BUILD_TYPE:[A-Z]+=(Release|RelWithDebInfo|MinSizeRel)$' "$cache"; then
    echo "$build is a sanitizer, fuzz or debug build: not packaged" >&2
    exit 2
  fi
  ninja -C "$build" quorvel-server quorvel-benchmark
else
  build="build-deb"
  out=build
  bash scripts/build.sh "$build" -DQUORVEL_TESTS=OFF
fi

version=$(dpkg-parsechangelog -l packaging/deb/changelog -S Version)
maintainer=$(dpkg-parsechangelog -l packaging/deb/changelog -S Maintainer)
arch=$(dpkg --print-architecture)
deb=$out/quorvel_${version}_${arch}.deb

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg=$work/debian/quorvel  # where dpkg-shlibdeps expects a package's files
mkdir -p "$pkg/DEBIAN"

for bin in quorvel-server quorvel-benchmark; do
  install -D -m 0755 "$build/$bin" "$pkg/usr/bin/$bin"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/$bin"
done

# The unit of deploy/ with the package's paths: the server runs in
# /etc/quorvel, where it finds config.ini, and writes only the snapshot
# directory its data/ links to.
install -d "$pkg/lib/systemd/system"
{
  echo "# Quorvel as a systemd service, as its Debian package installs it. The"
  echo "# working directory /etc/quorvel holds config.ini, and data/ there links to"
  echo "# the snapshot directory /var/lib/quorvel."
  sed -e '1,/^\[Unit\]$/{/^#/d}' \
    -e 's|^WorkingDirectory=.*|WorkingDirectory=/etc/quorvel|' \
    -e 's|^ExecStart=[^ ]*|ExecStart=/usr/bin/quorvel-server|' \
    -e 's|^ReadWritePaths=.*|ReadWritePaths=/var/lib/quorvel|' \
    -e 's|writes only its working directory|writes only /var/lib/quorvel|' \
    deploy/quorvel.service
} > "$pkg/lib/systemd/system/quorvel.service"
chmod 0644 "$pkg/lib/systemd/system/quorvel.service"

# config.ini.example with placeholders for both passwords, which postinst
# replaces with random ones.
install -d "$pkg/etc/quorvel"
awk '
  NR == 1 && /^# Quorvel configuration\./ {
    print "# Quorvel configuration of the packaged service, read from its working"
    print "# directory /etc/quorvel. Both passwords were generated at installation."
    next
  }
  /^\[/ { section = $0 }
  /^password *=/ && section == "[server]" { print "password = @SERVER_PASSWORD@"; next }
  /^password *=/ && section == "[web]" { print "password = @WEB_PASSWORD@"; next }
  /^# Snapshot file name inside the data directory/ {
    print "# Snapshot file name inside the data directory \"data\", which links to"
    print "# /var/lib/quorvel."
    next
  }
  { print }
' config.ini.example > "$pkg/etc/quorvel/config.ini"
chmod 0644 "$pkg/etc/quorvel/config.ini"
ln -s /var/lib/quorvel "$pkg/etc/quorvel/data"

# The edits above must all have found their lines in the files they edit.
unit=$pkg/lib/systemd/system/quorvel.service
conf=$pkg/etc/quorvel/config.ini
for check in "$unit:^WorkingDirectory=/etc/quorvel\$" "$unit:^ExecStart=/usr/bin/quorvel-server\$" \
  "$unit:^ReadWritePaths=/var/lib/quorvel\$" "$unit:^User=quorvel\$" \
  "$conf:^password = @SERVER_PASSWORD@\$" "$conf:^password = @WEB_PASSWORD@\$"; do
  file=${check%%:*}
  if [ "$(grep -c "${check#*:}" "$file")" != 1 ]; then
    echo "package.sh: expected one line matching ${check#*:} in ${file#"$pkg"/}" >&2
    exit 1
  fi
done
if grep -q '^password = [^@]' "$conf"; then
  echo "package.sh: a password of config.ini.example would be packaged" >&2
  exit 1
fi

install -d "$pkg/usr/share/doc/quorvel"
install -m 0644 packaging/deb/copyright "$pkg/usr/share/doc/quorvel/copyright"
gzip -9n < packaging/deb/changelog > "$pkg/usr/share/doc/quorvel/changelog.gz"
chmod 0644 "$pkg/usr/share/doc/quorvel/changelog.gz"

for script in postinst prerm postrm; do
  install -m 0755 "packaging/deb/$script" "$pkg/DEBIAN/$script"
done
install -m 0644 packaging/deb/conffiles "$pkg/DEBIAN/conffiles"
# Conffiles have their own checksums in dpkg's database.
(cd "$pkg" && find usr lib -type f | LC_ALL=C sort | xargs md5sum) > "$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/md5sums"

# The shared libraries the binaries link, as package dependencies.
printf 'Source: quorvel\n\nPackage: quorvel\nArchitecture: any\n' > "$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O -edebian/quorvel/usr/bin/quorvel-server -edebian/quorvel/usr/bin/quorvel-benchmark)
depends="${shlibs#shlibs:Depends=}, adduser"
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)

sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$size|" -e "s|@DEPENDS@|$depends|" \
  packaging/deb/control.in > "$pkg/DEBIAN/control"

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" > /dev/null
echo "$deb"
