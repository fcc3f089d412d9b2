// run_process: starts the named program with an argv built from the caller's command-line tail;
// never through a shell.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "host/params.h"
#include "host/settings.h"
#include "platform/process.h"
#include "files/zfile_internal.h"

namespace qel {
namespace {

constexpr size_t kOutputLimit = 409600;

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The extension of the last path component: none for "name", ".hidden" and "..".
std::string extension_of(std::string_view path) {
  std::string_view last = path.substr(path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || last == "..") return "";
  return lower_ascii(std::string(last.substr(dot + 1)));
}

std::string interpreter_suggestion(std::string_view file_name) {
  std::string ext = extension_of(file_name);
  std::string quoted = "\"" + std::string(file_name) + "\"";
  if (ext == "js") return "node | " + quoted + " <arguments>";
  if (ext == "ps1") return "pwsh | -ExecutionPolicy Bypass -File " + quoted + " <arguments>";
  if (ext == "py") return "python3 | " + quoted + " <arguments>";
  return "<interpreter> | " + quoted + " <arguments>";
}

// "Not an executable program": the kernel knows no format for it, or it is a plain file that
// lacks the execute permission (the usual state of a script that was only written).
bool is_not_executable(std::string_view file_name, int err) {
  if (err == ENOEXEC) return true;
  if (err != EACCES || file_name.find('/') == std::string_view::npos) return false;
  struct stat st {};
  return ::stat(std::string(file_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
}

}  // namespace

std::string run_failed_error(std::string_view file_name, int err) {
  std::string text = "run_failed: " + std::string(file_name) + ": " + os_error_text(err);
  if (is_not_executable(file_name, err)) {
    text +=
        " \u2014 this file is a script, not an executable program, and ZRun/ZRunAndWait launches "
        "the Target directly without file-association lookup. Put the interpreter in Target and "
        "the script in the parameters: ";
    text += interpreter_suggestion(file_name);
  }
  return text;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    if (n > 0) {
      for (; k <= n && i + k < s.size(); ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (cc < l || cc > h) break;
      }
    }
    if (n > 0 && k == n + 1) {
      out.append(s.substr(i, n + 1));
      i += n + 1;
    } else {
      out += "\uFFFD";
      i += k;  // the lead byte and the continuation bytes that fitted
    }
  }
  return out;
}

HostResult run_process(const Json& params, HostContext& ctx) {
  auto file_name = read_string_param(params, "fileName");
  if (!file_name) return std::move(file_name).take_error();
  // Nothing is started: the program would get another name or other arguments than those given.
  if (auto refused = nul_refusal(params, {"fileName", "arguments"})) {
    return error("run_failed: " + *refused);
  }
  platform::SpawnRequest req;
  req.argv.push_back(*file_name);
  if (auto args = read_string_param(params, "arguments"); args && !args->empty()) {
    for (auto& w : platform::split_command_line(*args)) req.argv.push_back(std::move(w));
  }
  const Json* wait = param(params, "waitForExit");
  bool wait_for_exit = wait && wait->is_boolean() && wait->get<bool>();

  platform::Processes& procs = *ctx.processes;
  if (!wait_for_exit) {
    auto started = procs.start_detached(req);
    if (!started.ok()) return error(run_failed_error(*file_name, started.error.err));
    return Json{{"exitCode", nullptr}};
  }
  auto run = procs.run_captured(req, kOutputLimit);
  if (!run.ok()) return error(run_failed_error(*file_name, run.error.err));
  bool truncated = run.value->out_total > kOutputLimit || run.value->err_total > kOutputLimit;
  return Json{{"exitCode", static_cast<int32_t>(run.value->exit_code)},
              {"outputTruncated", truncated},
              {"stderr", lossy_utf8(run.value->err)},
              {"stdout", lossy_utf8(run.value->out)}};
}

}  // namespace qel
