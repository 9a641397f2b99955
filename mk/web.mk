# make screenshots: the README's pictures of both web pages (docs/images/web-sim.png,
# docs/images/web-grab.png), taken in headless Chromium from the programs of build/host.
.PHONY: screenshots
#> screenshots  the pictures of both web pages in docs/images/, taken in headless Chromium
screenshots: host
	/usr/bin/python3 tests/web/screenshots.py build/host/linecam-sim build/host/linecam-grab docs/images
