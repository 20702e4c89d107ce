#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/token_store.hpp"
#include "common/result.hpp"
#include "common/stop_flag.hpp"

namespace commands {

// "slug|platform", the key under which installs and running games are tracked.
std::string game_key(std::string_view slug, std::string_view platform);

// A map from game key to stop flag behind its own lock. Every operation takes the lock for one map
// operation only, so it is never held across I/O or a wait.
class FlagMap {
  public:
    // Inserts a new false flag under the key, replacing any flag already there, and returns it.
    StopFlag add(const std::string& key);
    // Removes the key's entry, but only while it still holds `flag`: a newer entry that took over
    // the key belongs to someone else and must survive.
    void remove_if_same(const std::string& key, const StopFlag& flag);
    // Sets the key's flag to true when there is one; otherwise nothing.
    void raise(const std::string& key);
    std::vector<std::string> keys() const;
    bool contains(const std::string& key) const;

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, StopFlag> m_flags;
};

// The installs that run, one per game key, each with its stop flag and its folder. The first
// install of a key claims it; while it runs, the key's flag is its flag, whoever else asks to
// install the same game, so that a cancel always reaches the install that writes. A second
// install of the key (a reloaded page that resumes it) waits for the running one's outcome instead
// of starting, and answers the same. The lock is held for one map operation only, never across
// I/O; only `Claim::wait` waits, and without it.
class InstallFlags {
  public:
    // How an install of a key ended, for those who joined it.
    class Outcome {
      public:
        void set(Result<void> outcome);
        Result<void> wait() const;

      private:
        mutable std::mutex m_mutex;
        mutable std::condition_variable m_set;
        std::optional<Result<void>> m_outcome;
    };

    struct Claim {
        // True: the caller runs the install, and releases the key when it ends. False: another
        // install of the key runs, into `folder`.
        bool ours = false;
        std::string folder;
        std::shared_ptr<Outcome> outcome;
    };

    // Claims the key for an install into `folder` that stops on `flag`, unless an install of the
    // key runs: then answers that one (`ours` false). A claim by the holder's own flag is its own.
    Claim claim(const std::string& key, const std::filesystem::path& folder, const StopFlag& flag);
    // Ends the claim of the install that stops on `flag`, telling those who joined it how it ended.
    // A key that another flag holds is left as it is.
    void release(const std::string& key, const StopFlag& flag, Result<void> outcome);

    // Raises the flag of the key's running install, when there is one; otherwise nothing.
    void raise(const std::string& key);
    std::vector<std::string> keys() const;
    bool contains(const std::string& key) const;

  private:
    struct Entry {
        StopFlag flag;
        std::string folder;
        std::shared_ptr<Outcome> outcome;
    };
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
};

// What the installs of this session did in each install folder, for a discard of that folder to
// undo: the manifest paths they were to write (the partial files of which are the launcher's even
// before any record names them) and the folders they found missing and created, deepest first.
// Folders are keyed by their text as the front end sent it, in its lexically normal form. Nothing
// here outlives the process.
class InstallFolders {
  public:
    struct Entry {
        std::set<std::string> planned;
        std::vector<std::filesystem::path> created;
    };

    void planned(const std::filesystem::path& folder, const std::vector<std::string>& paths);
    // Levels created for the install of `folder`, deepest first; earlier ones are kept.
    void created(const std::filesystem::path& folder, std::vector<std::filesystem::path> levels);
    // What is known of the folder, which is forgotten.
    Entry take(const std::filesystem::path& folder);

    // The folder's text in its lexically normal form, without a trailing separator: two texts
    // that name the folder alike give the same key.
    static std::string key_of(const std::filesystem::path& folder);

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_folders;
};

// The only state kept in memory between commands; one per process, created empty.
class AppState {
  public:
    // A copy of the session token, or "not logged in".
    Result<std::string> token() const;
    void set_token(std::string token);
    void clear_token();

    InstallFlags cancel_flags;  // installs in progress
    FlagMap running;            // launched games still running
    InstallFolders install_folders;
    auth::TokenWriter token_writer;  // the token's writes to the credential store

  private:
    mutable std::mutex m_token_mutex;
    std::optional<std::string> m_token;
};

}  // namespace commands
