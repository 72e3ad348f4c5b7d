# make demo: a real trace against the path simulator, in a throwaway namespace.
.PHONY: demo
demo: build
	tools/demo.sh build
