# make demo: a real trace against the path simulator, in a throwaway namespace
# that is removed afterwards, also on Ctrl-C.
.PHONY: demo
demo: build
	BUILD=build tools/netsim/demo.sh tools/netsim/scenarios/demo.scn www.server.example
