# Installs the web workspace's packages from its lockfile, unless node_modules
# already holds what the lockfile names (npm writes node_modules/.package-lock.json
# on every install), then touches STAMP. Run as a script:
#   cmake -DNPM=npm -DWEB_DIR=web -DSTAMP=npm-ci.stamp -P npm_install.cmake
cmake_minimum_required(VERSION 3.25)

set(installed ${WEB_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${WEB_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  # puppeteer-core drives the system's Chromium; nothing may download a browser.
  set(ENV{PUPPETEER_SKIP_DOWNLOAD} 1)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci in ${WEB_DIR} failed (${status}): the viewer cannot be bundled")
  endif()
endif()
file(TOUCH ${STAMP})
