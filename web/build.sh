#!/bin/sh
# Builds web/dist from the installed packages. Fails at once, and says why,
# when `npm ci` has not been run: the build never fetches anything.
set -eu
npm=${1:-npm}
cd "$(dirname "$0")"
if [ ! -d node_modules ] || [ ! -x node_modules/.bin/vite ] || [ ! -x node_modules/.bin/tsc ]; then
	echo "web: node_modules is missing or incomplete; run scripts/install-deps (it runs npm ci in web/)" >&2
	exit 1
fi
exec "$npm" run --silent build
