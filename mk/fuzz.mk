# make fuzz: a longer libFuzzer run of the console's formatter (FUZZ_TIME seconds, default
# 300), with a corpus kept in $(FUZZ_BUILD)/fuzz/uartstdio-corpus between runs.
FUZZ_BUILD ?= build/host
#= FUZZ_TIME   seconds of make fuzz (default 300)
FUZZ_TIME ?= 300

.PHONY: fuzz
#> fuzz       FUZZ_TIME (300) seconds of libFuzzer on the console's formatter
fuzz: need-host
	$(call configure,$(FUZZ_BUILD),-DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLINECAM_TESTS=ON)
	$(CMAKE) --build $(FUZZ_BUILD) --target linecam_uartstdio_fuzz -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/fuzz/uartstdio-corpus
	$(FUZZ_BUILD)/uartstdio_fuzz -max_total_time=$(FUZZ_TIME) -max_len=512 -print_final_stats=1 \
	  $(FUZZ_BUILD)/fuzz/uartstdio-corpus tests/fuzz/corpus/uartstdio
