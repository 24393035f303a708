// Programs that record how they were run and act as a script says.
#include "tests/fakes/fake_programs.h"

#include "common/dos_files.h"

// Records each call, then lets the matching hook decide the result, or reports success if none is
// set. SendZmodem reads the files before on_send runs, so the record shows them as they were
// handed over. ZmodemSessionResult turns the offsets a receiver took files from into such a
// result.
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
  SentFiles sent{send.paths, {}, send.resume_limits, send.after_block_request, send.overwrite};
  for (const std::string& path : send.paths) {
    std::string contents, err;
    // An unreadable file is recorded as empty, which keeps contents in step with paths.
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

ProgramResult ZmodemSessionResult(const ZmodemSend& send, const std::vector<uint64_t>& taken_from) {
  ProgramResult result;
  result.ran = true;
  for (size_t i = 0; i < send.paths.size(); ++i) {
    // The limits are either empty or one per path. With a limit of 100, a file taken from 100 is
    // delivered, one from 150 resumed.
    const uint64_t limit = send.resume_limits.empty() ? 0 : send.resume_limits[i];
    const bool resumed = i < taken_from.size() && taken_from[i] > limit;
    (resumed ? result.resumed : result.delivered).push_back(send.paths[i]);
  }
  result.exit_status = result.resumed.empty() ? 0 : 1;
  if (!result.resumed.empty()) result.error = "was resumed by the terminal from a copy of its own";
  return result;
}
