# Read by ctest before it runs any test. The built-in VISA's LAN discovery broadcasts on every
# interface unless told otherwise: in the tests it is off, so that nothing leaves this machine and
# a test that searches is not joined by a simulator another test started meanwhile. The tests
# against kelvor-sim run under with_sim.sh, which holds the simulator lock and turns discovery on
# for the loopback network only (127.255.255.255); a test that needs it sets it itself.
set(ENV{KELVOR_VISA_DISCOVERY} "off")
