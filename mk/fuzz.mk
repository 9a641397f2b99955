# make fuzz: a longer libFuzzer run of the console's formatter (FUZZ_TIME seconds, default
# 300), with a corpus kept in $(FUZZ_BUILD)/fuzz/uartstdio-corpus between runs.
FUZZ_BUILD ?= build/host
FUZZ_TIME ?= 300

.PHONY: fuzz
fuzz:
	$(CMAKE) -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	$(CMAKE) --build $(FUZZ_BUILD) --target uartstdio_fuzz -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/fuzz/uartstdio-corpus
	$(FUZZ_BUILD)/uartstdio_fuzz -max_total_time=$(FUZZ_TIME) -max_len=512 -print_final_stats=1 \
	  $(FUZZ_BUILD)/fuzz/uartstdio-corpus tests/fuzz/corpus/uartstdio
