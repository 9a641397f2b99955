# The generated figures document: the measurements behind docs/figures.md.
.PHONY: figures

#> figures    runs the measurements (cycle rules, the image's timing under each reading, the
#>            phase sweep with the budgets, the static stack bound, the image size) and
#>            rewrites their sections of docs/figures.md; the figures_current test checks them
figures: need-all target host
	python3 tools/dev/figures/figures.py --build build/host --image build/target/linecam.elf
