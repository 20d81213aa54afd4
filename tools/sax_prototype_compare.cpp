// PROTOTYPE tool, built by hand:
//   g++ -std=c++23 -O2 -DNDEBUG -Isrc -o compare tools/sax_prototype_compare.cpp src/app/record_reader.cpp \
//     src/app/sax_record_reader.cpp src/app/strict_json_reader.cpp src/utils/json_describe.cpp
// PROTOTYPE tool: runs the strict record readers and the SAX prototype on the same inputs and
// reports every difference of result, message and position.
//
//   sax_prototype_compare compare FILE_OR_DIR...        both readers, both sources, every input
//   sax_prototype_compare time strict|sax|accept meta|local FILE [repeats]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/record_reader.h"
#include "app/sax_record_reader.h"

namespace fs = std::filesystem;
using namespace vl;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::FILE* memory_file(const std::string& bytes) {
  static char empty[1];
  return ::fmemopen(bytes.empty() ? empty : const_cast<char*>(bytes.data()), bytes.size(), "rb");
}

std::string shown(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 160)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (bytes.size() > 160) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

template <class R>
std::string outcome(const Result<R>& result) {
  return result ? std::string("OK") : "ERR " + result.error().message;
}

// The message without its position, to tell text differences from position differences.
std::string text_of(const std::string& outcome) {
  const auto at = outcome.rfind(" at line ");
  return at == std::string::npos ? outcome : outcome.substr(0, at);
}

int compare(const std::vector<std::string>& args) {
  std::vector<fs::path> inputs;
  for (const auto& arg : args) {
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(arg);
    }
  }
  std::size_t runs = 0, same = 0, accepted_by_both = 0;
  std::map<std::string, std::size_t> kinds;
  std::map<std::string, std::string> example;
  for (const auto& path : inputs) {
    const std::string bytes = read_all(path);
    for (const bool local : {false, true}) {
      std::string strict, sax;
      bool equal_records = true;
      if (local) {
        const auto a = parse_application_local_meta_stream(memory_file(bytes));
        const auto b = sax_parse_application_local_meta_stream(memory_file(bytes));
        strict = outcome(a);
        sax = outcome(b);
        if (a && b) equal_records = *a == *b;
      } else {
        const auto a = parse_application_meta(bytes);
        const auto b = sax_parse_application_meta(bytes);
        strict = outcome(a);
        sax = outcome(b);
        if (a && b) equal_records = *a == *b;
      }
      ++runs;
      if (strict == sax && equal_records) {
        ++same;
        if (strict == "OK") ++accepted_by_both;
        continue;
      }
      std::string kind;
      if (!equal_records) {
        kind = "records differ";
      } else if ((strict == "OK") != (sax == "OK")) {
        kind = strict == "OK" ? "strict accepts, SAX refuses: " + text_of(sax) : "SAX accepts, strict refuses: " + text_of(strict);
      } else if (text_of(strict) != text_of(sax)) {
        kind = "text: " + text_of(strict) + " | " + text_of(sax);
      } else {
        kind = "position: " + text_of(strict);
      }
      if (!kinds[kind]++) {
        example[kind] = (local ? "[local] " : "[remote] ") + shown(bytes) + "\n      strict: " + strict + "\n      sax:    " + sax;
      }
    }
  }
  std::cout << "inputs " << inputs.size() << ", runs " << runs << ", identical " << same << " (accepted by both "
            << accepted_by_both << "), differing " << runs - same << "\n";
  for (const auto& [kind, count] : kinds) std::cout << "  " << count << " x " << kind << "\n    e.g. " << example[kind] << "\n";
  return runs == same ? 0 : 1;
}

int time_reader(const std::string& reader, const std::string& form, const std::string& file, int repeats) {
  double best = 1e300;
  std::string result;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (form == "local") {
      std::FILE* in = std::fopen(file.c_str(), "rb");
      result = reader == "sax" ? outcome(sax_parse_application_local_meta_stream(in))
                               : outcome(parse_application_local_meta_stream(in));
    } else if (reader == "accept") {  // the library's own parse with a handler that does nothing
      const std::string bytes = read_all(file);
      result = nlohmann::json::accept(bytes) ? "OK" : "ERR not JSON";
    } else {
      const std::string bytes = read_all(file);
      result = reader == "sax" ? outcome(sax_parse_application_meta(bytes)) : outcome(parse_application_meta(bytes));
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double mib = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  std::cout << reader << " " << form << ": " << result.substr(0, 120) << "; best of " << repeats << ": " << best * 1000
            << " ms, " << mib / best << " MiB/s\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "compare") return compare({args.begin() + 1, args.end()});
  if (args.size() >= 4 && args[0] == "time") return time_reader(args[1], args[2], args[3], args.size() > 4 ? std::stoi(args[4]) : 3);
  std::cerr << "usage: compare FILE_OR_DIR... | time strict|sax meta|local FILE [repeats]\n";
  return 2;
}
