#pragma once
// Who owns a private scratch folder, and the sweep that removes the folders whose owner is gone.
//
// A normal exit removes the process's own folder (remove_private_scratch_dir); a process that is
// killed or crashes cannot. So every "corvane-XXXXXX" folder holds a small owner record naming
// the process that made it, and every start removes the folders of this user whose owner no
// longer runs. A process id alone is not an identity (ids are reused), so the record also holds
// the process's start time, the boot it ran in and its process-id namespace.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The owner record's file inside a scratch folder.
inline constexpr std::string_view kScratchOwnerFile = ".owner";

struct ScratchOwner {
    std::int64_t pid = 0;            // as /proc shows it
    std::uint64_t start_ticks = 0;   // field 22 of /proc/<pid>/stat: clock ticks after boot
    std::string boot_id;             // /proc/sys/kernel/random/boot_id
    std::string pid_namespace;       // the /proc/self/ns/pid link's text, "pid:[4026531836]"
    bool operator==(const ScratchOwner&) const = default;
};

// This process, read from /proc; none when /proc does not tell (then no record is written and
// nothing is swept: without our own identity no other can be judged).
std::optional<ScratchOwner> this_process_owner();

// The record's text, one line: "<pid> <start ticks> <boot id> <pid namespace>\n".
std::string format_owner_record(const ScratchOwner& owner);
std::optional<ScratchOwner> parse_owner_record(std::string_view text);

// Puts this process's record into `dir`, a folder it has just made. Best effort: a folder
// without a record is merely never swept.
void write_scratch_owner(const std::filesystem::path& dir);

// Removes from `base` each folder named like ours ("corvane-" and six letters or digits) that
// is a directory of this user (not a link) with mode 0700 and whose record names a process that
// is gone: not running, running with another start time (its id was reused), or of an earlier
// boot. Kept: other users' folders, links, folders of live processes, of another process-id
// namespace (their ids mean nothing here), and folders without a readable record (an older
// build's, or one whose maker has not written it yet). Nothing is followed: the folder and
// everything below it are opened without following links. The record goes last, so a sweep
// that is itself cut short is finished by the next one.
void remove_dead_scratch_dirs(const std::filesystem::path& base);

// The same for the first base a private scratch folder would be made in (private_scratch_bases).
// Cheap enough for every start: one directory listing, and a status call only for names like ours.
void remove_dead_scratch_dirs();

// Core's atomic writes (core/fs_write.h) give their file the name "<name>.<pid>.<counter>.tmp"
// just before renaming it over its target; a writer killed in between leaves it, holding whatever
// it was writing (a device's whole token), and a file written only once is never written again
// to clear it. Removes from `dir`, and from its sub-folders down to `depth` levels, each regular
// file of this user named so whose writer is gone: no process of that id runs, or the one that
// runs started after the file was last written (the id was given to a new process). Files of
// live writers and of this process stay; links are neither followed nor removed.
void remove_dead_atomic_temporaries(const std::filesystem::path& dir, int depth = 4);

// The same for this app's state folders: ~/.corvane and the app's data folder.
void remove_dead_atomic_temporaries();

}  // namespace corvane
