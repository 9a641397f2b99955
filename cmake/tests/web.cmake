# The web front ends through the real programs (tests/web/): the servers' refusals and limits
# under raw-socket abuse, the viewer against a misbehaving device, the single step on a board
# without readouts, DNS rebinding in the browser, and both pages in headless Chromium (label browser;
# skipped when chromium, chromedriver or python3-selenium is missing).
set(web_py /usr/bin/python3)
set(web_dir ${CMAKE_SOURCE_DIR}/tests/web)
set(sim_exe ${CMAKE_BINARY_DIR}/linecam-sim)
set(grab_exe ${CMAKE_BINARY_DIR}/linecam-grab)

add_test(NAME web.guard COMMAND ${web_py} ${web_dir}/guard.py ${sim_exe} ${grab_exe})
add_test(NAME web.grab_faults COMMAND ${web_py} ${web_dir}/grab_faults.py ${grab_exe})
add_test(NAME web.limits COMMAND ${web_py} ${web_dir}/limits.py ${sim_exe} ${grab_exe})
add_test(NAME web.step COMMAND ${web_py} ${web_dir}/step.py ${sim_exe})
set_tests_properties(web.guard web.grab_faults web.limits web.step PROPERTIES LABELS web TIMEOUT 120)
# The browser runs once, in the plain build: the sanitizer build checks the servers through
# the two tests above.
if(NOT LINECAM_SANITIZE)
  add_test(NAME web.browser_sim COMMAND ${web_py} ${web_dir}/browser_sim.py ${sim_exe} ${LINECAM_TARGET_ELF})
  add_test(NAME web.browser_grab COMMAND ${web_py} ${web_dir}/browser_grab.py ${sim_exe} ${grab_exe})
  add_test(NAME web.browser_rebinding COMMAND ${web_py} ${web_dir}/browser_rebinding.py ${sim_exe})
  # Each holds a browser besides the programs; the time-outs leave room for a loaded machine
  # (a run takes 10..15 s on an idle one).
  # The logic analyser and the narrow layout, on the Cortex-M3 core; its screenshots land in
  # the build directory (web-shots/).
  add_test(NAME web.browser_logic COMMAND ${web_py} ${web_dir}/browser_logic.py ${sim_exe} ${LINECAM_TARGET_ELF}
                                          ${CMAKE_BINARY_DIR}/web-shots)
  set_tests_properties(web.browser_sim web.browser_grab web.browser_logic web.browser_rebinding PROPERTIES LABELS "web;browser" TIMEOUT 180
                       PROCESSORS 2 SKIP_RETURN_CODE 77)
endif()
