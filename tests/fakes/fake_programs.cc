// Programs that record how they were run and act as a script says.
#include "tests/fakes/fake_programs.h"

#include "common/dos_files.h"

ProgramResult FakePrograms::Run(const std::vector<std::string>& argv, const std::string& directory,
                                int64_t deadline_ms) {
  deadlines_.push_back(deadline_ms);
  runs_.push_back(argv);
  if (on_run) return on_run(argv, directory);
  ProgramResult result;
  result.ran = true;
  result.exit_status = 0;
  return result;
}

ProgramResult FakePrograms::SendZmodem(const ZmodemSend& send) {
  SentFiles sent{send.paths, {}, send.after_block_request, send.overwrite};
  for (const std::string& path : send.paths) {
    std::string contents, err;
    if (!ReadWholeFile(path, SIZE_MAX, &contents, &err)) contents.clear();
    sent.contents.push_back(std::move(contents));
  }
  sends_.push_back(std::move(sent));
  if (on_send) return on_send(send);
  ProgramResult result;
  result.ran = true;
  result.exit_status = 0;
  result.delivered = send.paths;
  return result;
}
