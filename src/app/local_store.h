#pragma once
// The local application store: one folder per installed application below APP_DATA_DIR, holding
// "meta.json", the program folder "{display_name}.app" and the asset folder
// "{display_name}.assets". Finds, reads, checks and removes what the installer wrote.
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.h"
#include "platform/folder_lock.h"
#include "utils/error.h"
#include "utils/unique_fd.h"

namespace vl {

inline constexpr std::string_view APPLICATION_NOT_INSTALLED = "Application is not installed";
inline constexpr std::string_view LOCAL_META_FILE_NAME = "meta.json";

// Names that may be used as one folder name inside the data folder.
bool is_plain_path_component(std::string_view id);
bool is_valid_display_name(std::string_view display_name);

// APP_DATA_DIR joined with "applications/" + id (the forward slash kept as written); fails with
// "Application is not installed" for an id that is not one plain path component.
Result<std::filesystem::path> get_application_dir(const std::string& app_id);
std::filesystem::path application_program_dir(const std::filesystem::path& app_dir, std::string_view display_name);
std::filesystem::path application_assets_dir(const std::filesystem::path& app_dir, std::string_view display_name);

// Whether the application folder is a folder (a link followed).
bool application_folder_exists(const std::string& app_id);

// Whether "meta.json" exists (as anything); the file is neither opened nor parsed.
bool is_application_installed(const std::string& app_id);

// The record in "meta.json"; every failure reads "Application is not installed".
Result<ApplicationLocalMeta> read_local_meta(const std::string& app_id);

// True when "meta.json" is readable, records `version` byte for byte, and every file it lists
// lies inside the program folder and has the recorded lower-case SHA-256. Reads every listed
// file on every call and checks them all, even after a failed one, several files at once on
// threads of its own (joined before it answers). A stop request ends the check with false.
bool verify_installed_files(const std::string& app_id, const std::string& version, std::stop_token stop);

// The file part of that check, for a record already read: a caller that acts on the record after
// the check (the launch) checks and acts on the same one, whatever "meta.json" holds meanwhile.
bool installed_files_match(const std::string& app_id, const ApplicationLocalMeta& meta, std::stop_token stop);

// The application folder, open, reached from the data folder one component at a time without
// following a link ("Too many levels of symbolic links" where one stands); made with
// "applications" when missing and asked to. Every write below it starts here.
Result<UniqueFd> open_application_folder(const std::string& app_id, bool create_missing);

// Removes the application folder with everything in it, "meta.json" first; symbolic links inside
// or at the folder's name are removed themselves, never followed.
Result<void> remove_application(const std::string& app_id);

// The locks that operations on applications take before they touch an application folder, one
// per application: install, update and uninstall exclusively, the launch shared. Waits for the
// holders ahead; a stop request ends the wait. Ids that name no application folder (not one plain
// path component) are passed over: the operation fails on them by itself.
Result<platform::FolderLock> lock_applications(std::vector<std::string> app_ids, platform::LockMode mode,
                                               std::stop_token stop);

}  // namespace vl
