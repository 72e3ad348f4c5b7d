# make demo: a real trace against the path simulator, in a throwaway namespace
# that is removed afterwards, also on Ctrl-C; then the same over IPv6.
.PHONY: demo demo6
demo: build
	BUILD=build tools/netsim/demo.sh tools/netsim/scenarios/demo.scn www.server.example
	BUILD=build tools/netsim/demo.sh tools/netsim/scenarios/demo6.scn www6.server.example

# The IPv6 path alone.
demo6: build
	BUILD=build tools/netsim/demo.sh tools/netsim/scenarios/demo6.scn www6.server.example
