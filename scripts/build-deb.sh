#!/usr/bin/env bash
# Builds the Debian packages from the tree: alertmail-send, libalertmail4,
# libalertmail-dev and alertmail-policy-standin (with their -dbgsym), into
# build/deb/ (or the folder given as the first argument). Installs what the
# build needs when it is missing (scripts/install-deps.sh package).
#
# dpkg-buildpackage writes its packages next to the source folder, so the
# tree (without build/ and .git) is copied to build/deb/src/ and built there.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out=$(realpath -m "${1:-build/deb}")

./scripts/install-deps.sh package

# The package's version is the changelog's; it must be the project's.
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
project=$(sed -n 's/^project(alertmail VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
if [ "$version" != "$project" ]; then
  echo "build-deb: debian/changelog says $version, CMakeLists.txt $project: add a changelog entry" >&2
  exit 1
fi

work="$out/src"
rm -rf "$work"
mkdir -p "$work/alertmail-$version"
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . |
  tar -C "$work/alertmail-$version" -xf -
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
(cd "$work/alertmail-$version" && dpkg-buildpackage -b -us -uc -j"${ALERTMAIL_BUILD_JOBS:-$(nproc)}")
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
mv "$work"/*.ddeb "$out"/ 2>/dev/null || true
rm -rf "$work"
echo "build-deb: packages in $out:"
ls -1 "$out"
