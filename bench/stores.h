// The stores the timing program compares: the keyed record file library and its peers, each
// behind the same few operations so that every one of them does the same work on the same
// records. A peer's source file is compiled only where its library was found at configure time;
// it enters itself in the list of engines when the program starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/workload.h"

namespace bench {

struct StoreOptions {
    KeyKind kind = KeyKind::string20;
    bool create = false;    // a new, empty store in place of whatever is at the path
    bool writable = false;  // else opened for reading only
    bool sync = true;       // every change durable before its operation returns
    // The keyed record file's node area at create, in records, and its growth increment; the
    // peers have nothing of the kind.
    int32_t capacity = 0;
    int32_t growth = 0;
};

// Records are RECORD_LENGTH bytes; a read that finds another length fails.
using RecordBuffer = char[RECORD_LENGTH];

// One open store. Each change is an operation of its own, made durable (with syncing on) before
// it returns, as each call of the library writes its file at once.
class Store {
public:
    virtual ~Store() = default;
    // A record with a key not yet stored.
    virtual bool add(const std::string& record) = 0;
    // Many records at once, for building the files the timed operations start from: only the
    // result counts. By default one add each.
    virtual bool load(const std::vector<std::string>& records);
    // The record whose key is the one inside `record`, by one of the same length.
    virtual bool replace(const std::string& record) = 0;
    virtual bool remove(const std::string& key) = 0;
    // The record with the key, or with ge the first at or after it; false when there is none.
    virtual bool read(const std::string& key, bool ge, RecordBuffer& record) = 0;
    // The records in key order, one a call since the store was opened; false after the last.
    virtual bool next(RecordBuffer& record) = 0;
    // Ends the store's work; the destructor only releases what is left.
    virtual bool close() = 0;
};

struct Engine {
    int rank;                // the order of the columns: the library first
    std::string name;        // "kfile", "SQLite", ...
    std::string version;
    bool ordered;            // keeps its keys in order: answers "ge" and scans in key order
    std::string sync_on;     // what syncing on and off mean for it
    std::string sync_off;
    // The store at path, which may keep companion files beside it; null (with a message on
    // standard error) when it cannot be opened.
    std::unique_ptr<Store> (*open)(const std::string& path, const StoreOptions& options);
    // Timed for the changes with syncing off alone: a second setting of an engine above, which
    // with syncing on, and for lookups and scans, is that engine.
    bool unsynced_changes_only = false;
};

// Called by each engine's source file as the program starts.
bool add_engine(const Engine& engine);
// The engines found, in rank order.
const std::vector<Engine>& engines();

// Copies a store's file and makes the copy durable with its directory entry, so that an
// operation with syncing on that follows does not pay for writing out the copy.
bool copy_durably(const std::string& from, const std::string& to);

}  // namespace bench
