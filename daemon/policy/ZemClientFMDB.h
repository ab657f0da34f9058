// The policy database: the server's policies (table `policy`) and the policy runner's run states
// (table `policyState`) in RavAviza.sqlite in the product root folder.
//
// One connection per object, used under one lock, so statements never overlap and a transaction
// is never interleaved with another caller's statements. The file is kept in WAL mode with
// synchronous=FULL: a crash or power loss leaves the last committed state, never a torn file.
// A file that is corrupt, not a database or locked beyond the busy time-out is moved aside
// (RavAviza.sqlite.corrupt-<time>) and a fresh database takes its place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "PolicyCondition.h"
#include "SqliteStatement.h"
#include "platform/core/Mutex.h"
#include "platform/core/Result.h"

namespace ravaviza::hollin {

class ZemClientFMDB {
  public:
    struct Options {
        int busyTimeoutMs = 5000;
    };

    // The process's database at <product root>/RavAviza.sqlite, created on first use.
    static ZemClientFMDB& sharedInstance();
    // The product root folder, made when missing.
    static std::string fmdbPath();

    // A database at the given file path (its folder is made when missing).
    explicit ZemClientFMDB(std::string path) : ZemClientFMDB(std::move(path), Options{}) {}
    ZemClientFMDB(std::string path, Options options);
    ZemClientFMDB(const ZemClientFMDB&) = delete;
    ZemClientFMDB& operator=(const ZemClientFMDB&) = delete;

    const std::string& path() const { return path_; }

    // Rows are JSON objects keyed by column name; keys that are not columns of the table are left
    // out. Integer values stay 64-bit. A text value given for an INTEGER column is stored as a number
    // when it reads as one.

    // A plain insert; false when it fails, also when a row with that policy_id exists already
    // (policy_id is unique). Reply handling uses upsertPolicy or replacePolicies instead.
    bool insertPolicy(const nlohmann::json& row);
    // Sets the given columns in the rows under the condition; false when nothing could be written.
    bool updatePolicy(const nlohmann::json& values, const policydb::PolicyCondition& where);
    // Inserts the row, or replaces the given columns of the row with its policy_id, in one
    // statement. False without a policy_id or when the statement fails.
    bool upsertPolicy(const nlohmann::json& row);
    // In one transaction: upsert every changed row and delete the rows of the withdrawn ids. Either
    // all of it is stored or none of it (false).
    bool replacePolicies(const std::vector<nlohmann::json>& changedRows,
                         const std::vector<int64_t>& withdrawnIds);
    // The same with the rows made one at a time: `rows` hands each to the sink as it builds it, so
    // no list of them is held. The sink answers false once a row could not be stored; whatever
    // `rows` answers, nothing is stored then.
    using RowSink = std::function<bool(const nlohmann::json& row)>;
    bool writePolicies(const std::function<void(const RowSink& upsert)>& rows,
                       const std::vector<int64_t>& withdrawnIds);

    // The server's policy list, handed over one item at a time.
    using PolicyListSource =
        std::function<void(const std::function<void(int64_t id, int64_t version)>& item)>;
    struct ListComparison {
        bool storedRead = false;        // false: the table could not be read; every listed id is new
        std::vector<int64_t> fresh;     // listed and not stored, or stored with a lower version; list
                                        // order, each id once (its first listing decides)
        bool withdrawn = false;         // stored rows that the list lacks were found
        bool withdrawnDeleted = false;  // ... and deleted (one transaction)
    };
    // Compares the list with the stored ids and versions and deletes the rows it lacks. Holds the
    // stored ids and versions (16 bytes a row) and the fresh ids, never the list itself.
    ListComparison reconcilePolicyList(const PolicyListSource& list);

    // [{"policy_id", "policy_version"}] of the id's row; empty when there is none.
    std::optional<nlohmann::json> queryPolicy(int64_t policyId);
    std::optional<std::vector<int64_t>> getAllPolicyIds();
    // Rows with all nine columns but pkid (content as stored).
    std::optional<nlohmann::json> lookupPolicyWithWhere(const policydb::PolicyCondition& where);
    // Rows with "policy_id", "policy_version", "runCycle", "run_state" and "deadline".
    std::optional<nlohmann::json> getAllPolicy();
    bool deletePolicyWithId(int64_t policyId, int64_t version);
    bool deletePolicyWithWhere(const policydb::PolicyCondition& where);

    // policyState rows carry "policyId", "policyVersion", "runState", "lastTimeStamp" (text).
    bool insertPolicyStateToDB(const nlohmann::json& state);
    int32_t getDBCount();  // 0 when the table cannot be read
    std::optional<nlohmann::json> getAllPolicyState();
    void deleteAllData() { deleteAllPolicyState(); }
    void deleteAllPolicyState();

    // Closes the connection; the next call opens it again.
    void closeDB();
    void createBackupDB() {}

  private:
    bool openLocked() REQUIRES(mutex_);
    // Fails with the SQLite result code as the code and the step that failed as the text.
    core::Result<void> tryOpenLocked() REQUIRES(mutex_);
    // SQLITE_OK, or the result code of the statement that failed.
    int prepareSchemaLocked() REQUIRES(mutex_);
    void moveAsideLocked() REQUIRES(mutex_);
    // After a failed statement: a file found corrupt is replaced before the next call.
    void noteFailureLocked(int rc, const char* what) REQUIRES(mutex_);
    // Statements of a run of upserts, by their text: rows with the same columns share one.
    using UpsertStatements = std::map<std::string, std::unique_ptr<policydb::Statement>>;
    bool upsertLocked(const nlohmann::json& row, UpsertStatements* prepared = nullptr) REQUIRES(mutex_);

    std::string path_;
    Options options_;
    core::Mutex mutex_;
    policydb::Connection db_ GUARDED_BY(mutex_);
};

}  // namespace ravaviza::hollin
