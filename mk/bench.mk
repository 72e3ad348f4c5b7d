# make bench: benchmark figures against the path simulator (root; a few minutes).
BENCH_RUNS ?= 5
.PHONY: bench
bench: build
	python3 bench/run_bench.py --hopscan build/hopscan --netsim build/tools/netsim/netsim \
		--exec-stamp build/tools/exec_stamp/exec_stamp --probe-floor build/tools/exec_stamp/probe_floor --runs $(BENCH_RUNS)
