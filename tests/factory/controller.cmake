# The device-mode controller: its pure request checks, and the controller
# itself in network namespaces of its own (it flushes iptables at every
# reload), against a device played over real TCP across a veth pair.
ovak_test(factory_config_test SOURCES factoryconfig_test.cpp devicerequests.h LIBS ovak_factory TIMEOUT 60)
ovak_test(factory_controller_netns_test SOURCES factory_netns_test.cpp devicerequests.h devicepeer.h
  LIBS ovak_factory Qt5::Network Qt5::Sql LOCK netns TIMEOUT 300)
