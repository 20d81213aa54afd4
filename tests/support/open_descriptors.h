#pragma once
// What a started program holds open, as the test program report-descriptors lists it from inside:
// once it runs its own code, its start-up (the loader, libc, the locale) has nothing open any more.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace vl::test {

// The executable of report-descriptors (built with the tests).
std::filesystem::path report_descriptors_program();

// The descriptors ("N -> target") in the report that report-descriptors wrote to `report`, once it
// is there; nullopt when it is not within `limit`.
std::optional<std::set<std::string>> read_descriptor_report(const std::filesystem::path& report,
                                                            std::chrono::milliseconds limit);

}  // namespace vl::test
