// linecam-stack-usage: the worst-case stack depth of the ARM image against its stack.
//
//   linecam-stack-usage --elf build/target/linecam.elf [--su-dir DIR] [--objdump PROGRAM]
//                       [--stack-symbol StackMem] [--stack-bytes N] [--goal N]
//
// Reads every .su file under DIR (default: the image's CMakeFiles/linecam.dir, where the
// ARM build's -fstack-usage output lands), disassembles the image with PROGRAM (default
// arm-none-eabi-objdump), takes the stack size from the symbol StackMem (or --stack-bytes),
// prints the report and exits 0 if the worst case fits (and meets --goal), 1 if it does not or cannot be
// bounded, 2 on a usage error, 5 if the report cannot be written, 77 if the image does not
// exist (nothing to check yet), 128 + the signal when interrupted.
#include <filesystem>
#include <iostream>
#include <memory>
#include <new>
#include <vector>
#include <sstream>
#include <optional>
#include <string>

#include "tools/lib/cli.h"
#include "tools/lib/output.h"
#include "tools/lib/stop.h"
#include "tools/stack-usage/stack_usage.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSkip = 77;

struct Settings {
  std::string elf, su_dir, objdump = "arm-none-eabi-objdump", stack_symbol = "StackMem", report = "-";
  std::optional<long long> stack_bytes;
  std::optional<long long> goal;
};

int run(int argc, char **argv) {
  namespace cli = linecam::cli;
  linecam::guard_standard_fds();
  // From the start: a signal while the options are read is 128 + it. Ctrl-C also reaches the
  // disassembler (same process group), which then fails: the stop is reported as an
  // interruption, not as a broken objdump.
  linecam::install_stop_signals();
  Settings st;
  cli::Cli c("linecam-stack-usage", "linecam-stack-usage: the worst-case stack depth of the ARM image against its stack.");
  c.option("--elf", st.elf, cli::input_path, "the ARM image (build/target/linecam.elf)")->type_name("IMAGE")->required();
  c.option("--su-dir", st.su_dir, cli::input_path,
           "where the .su files are (default: the image's CMakeFiles/linecam.dir, where\n"
           "the ARM build's -fstack-usage output lands)")
      ->type_name("DIR");
  c.option("--objdump", st.objdump, cli::text, "the disassembler (default arm-none-eabi-objdump)")->type_name("PROGRAM");
  c.option("--stack-symbol", st.stack_symbol, cli::text, "the object whose size is the stack (default StackMem)")
      ->type_name("NAME");
  c.option("--stack-bytes", st.stack_bytes, cli::integer(0, 1 << 24), "the stack size, instead of --stack-symbol's")
      ->type_name("N");
  c.option("--goal", st.goal, cli::integer(1, 1 << 24),
           "also fail when the worst case exceeds N bytes, a tighter limit than the stack")
      ->type_name("N");
  c.option("--report", st.report, cli::output_path, "the report to FILE (default \"-\", standard output)")
      ->type_name("FILE");
  c.footer("Besides the table below: 77 when the image does not exist (nothing to check yet; a skip for ctest).\n");
  if (auto status = c.parse(argc, argv, std::cout, std::cerr)) return *status;
  const std::string &elf = st.elf, &objdump = st.objdump, &stack_symbol = st.stack_symbol, &su_dir = st.su_dir;

  if (!fs::exists(elf)) {
    std::cout << "SKIPPED: no ARM image at " << elf << " (build it with `make target`)\n";
    return kSkip;
  }
  if (!fs::is_regular_file(elf)) {
    std::cerr << "linecam-stack-usage: --elf: '" << cli::escape(elf, 200)
              << "': not a regular file (a FIFO, a device or a directory)\n";
    return linecam::kExitUsage;
  }
  std::string error;
  const auto su = stack_usage::su_files(elf, su_dir, error);
  if (!su) {
    std::cerr << "linecam-stack-usage: " << error << "\n";
    return linecam::kExitFailure;
  }
  // Every file read and the one written, before anything runs: the report may not replace
  // the image or a .su file.
  cli::FileRegistry files;
  files.input("--elf", elf);
  for (const std::string &f : *su) files.input("--su-dir", f);
  files.output("--report", st.report);
  std::unique_ptr<linecam::OutputFile> out;
  try {
    files.check();
    out = std::make_unique<linecam::OutputFile>(st.report, "--report");
  } catch (const linecam::UsageError &e) {
    std::cerr << "linecam-stack-usage: " << e.what() << "\n";
    return linecam::kExitUsage;
  } catch (const linecam::OutputError &e) {
    std::cerr << "linecam-stack-usage: " << e.what() << "\n";
    return linecam::kExitOutput;
  }
  auto image = stack_usage::load_image(elf, *su, objdump, error);
  if (linecam::stop_requested()) {
    std::cerr << "linecam-stack-usage: interrupted; no report\n";
    return linecam::interrupted_status();
  }
  if (!image) {
    std::cerr << "linecam-stack-usage: " << error << "\n";
    return 1;
  }
  std::istringstream sym2(image->symbols);

  stack_usage::Budget budget;
  if (st.stack_bytes) {
    budget.stack_bytes = static_cast<std::uint32_t>(*st.stack_bytes);
  } else if (auto size = stack_usage::object_size(sym2, stack_symbol)) {
    budget.stack_bytes = *size;
  } else {
    std::cerr << "linecam-stack-usage: no object " << cli::escape(stack_symbol, 200) << " in "
              << cli::escape(elf, 200) << "; give --stack-bytes\n";
    return 1;
  }

  if (st.goal) budget.goal_bytes = static_cast<std::uint32_t>(*st.goal);
  stack_usage::Analysis analysis(std::move(image->functions), std::move(image->su));
  stack_usage::Report r = stack_usage::camera_report(analysis, budget);
  try {
    out->write(elf + " (" + std::to_string(image->su_files) + " .su files, stack " + stack_symbol + ")\n" + r.text);
    out->commit();
  } catch (const linecam::OutputError &e) {
    std::cerr << "linecam-stack-usage: " << e.what() << "\n";
    return linecam::kExitOutput;
  }
  return r.ok ? linecam::kExitOk : linecam::kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    return linecam::cli::out_of_memory(std::cerr, "linecam-stack-usage", linecam::kExitFailure);
  }
}
