// Compaction: the file rebuilt with its live records only. Deletes, refused duplicates and
// replaces by longer records leave their old bytes behind in the record area, which only grows;
// compaction gives them back.
//
// The rebuilt file keeps everything but the record area: the header words (capacity and growth
// increment included), every node slot where it stands (the tree and the free list), and the
// records in the order the file holds them, each moved down over the dead bytes before it, with
// the record offsets of the index moved with them. It is made and put in place as growth makes
// and puts its own (grow.cpp, journal.h): in the side file, marked whole, then copied over the
// file, which keeps its identity; a process that dies leaves the old file or the side file that
// the next operation puts in place. Readers wait on the file's lock, so they see the old file or
// the new one, never a mix.
#include <algorithm>
#include <string>
#include <vector>

#include "kfile/journal.h"
#include "kfile/kfile_check.h"
#include "kfile/lock.h"
#include "kfile/sys.h"
#include "kfile/tree.h"

namespace {

// A frame a key points to: where it stands and how long it is, head included, and where it goes.
struct LiveFrame {
    int32_t from;
    int32_t size;
    int32_t to;
};

struct Plan {
    std::vector<LiveFrame> frames;  // in file order once planned
    std::vector<int32_t> nodes;     // the tree's node slots
    int64_t end = 0;                // the rebuilt file's length
    int32_t unread = -1;            // a frame whose head could not be read, or -1
};

void plan_key(const KfKey& key, void* context) {
    auto& plan = *static_cast<Plan*>(context);
    // A frame the check could not read is no problem of the file's, but its length is unknown.
    if (key.problem && plan.unread < 0) plan.unread = key.frame;
    plan.frames.push_back({key.frame, KF_FRAME_HEAD_SIZE + key.record_length, 0});
}

void plan_node(int32_t offset, int, const IndexNode&, void* context) { static_cast<Plan*>(context)->nodes.push_back(offset); }

// Only a sound index says which bytes are records: the tree, the free list and every frame a key
// points to are checked first (the quick check), and the frames must lie apart. 1, or the code to
// fail with, its account set.
int make_plan(KeyedFile* h, Plan* plan) {
    KfCheckOptions options;
    options.max_problems = 1;
    options.record_area = false;
    options.on_key = plan_key;
    options.on_node = plan_node;
    options.context = plan;
    KfCheckReport report;
    const int found = KFILE_check(h, options, &report);
    if (found < 0) return found;
    if (found > 0) {
        const KfProblem& p = report.problems.front();
        kf_detail_set("the file is not sound (" + std::to_string(found) + (found == 1 ? " problem" : " problems") + "; at " +
                      std::to_string(p.offset) + " " + p.name + ": " + p.text + "); see check, and salvage it");
        return KF_E_DAMAGED;
    }
    if (plan->unread >= 0) {
        kf_detail_system(("cannot read the frame at " + std::to_string(plan->unread) + " of").c_str(), h->path, "the read gave too few bytes");
        return KF_E_READ;
    }
    std::sort(plan->frames.begin(), plan->frames.end(), [](const LiveFrame& a, const LiveFrame& b) { return a.from < b.from; });
    int64_t to = h->data_start;
    for (size_t i = 0; i < plan->frames.size(); ++i) {
        LiveFrame& f = plan->frames[i];
        if (i > 0 && static_cast<int64_t>(plan->frames[i - 1].from) + plan->frames[i - 1].size > f.from) {
            kf_detail_set("two keys share the bytes of the frame at " + std::to_string(f.from) + "; salvage the file instead");
            return KF_E_DAMAGED;
        }
        f.to = static_cast<int32_t>(to);
        to += f.size;
    }
    plan->end = to;
    return 1;
}

int32_t moved(const Plan& plan, int32_t from) {
    const auto f = std::lower_bound(plan.frames.begin(), plan.frames.end(), from,
                                    [](const LiveFrame& a, int32_t at) { return a.from < at; });
    return f->to;  // every record offset of the tree is in the plan
}

// The rebuilt file: the head as it is with the tree's record offsets moved, then the live frames,
// each run of frames that lie together in one copy.
int build_compacted(KeyedFile* h, KeyedFile& rebuilt, int64_t* length, void* context) {
    const Plan& plan = *static_cast<const Plan*>(context);
    std::vector<unsigned char> block(KF_COPY_BLOCK);
    int code = rebuild_copy(h, 0, &rebuilt, 0, h->next_node_offset, block);
    for (size_t i = 0; code == 1 && i < plan.nodes.size(); ++i) {
        IndexNode node;
        if (tree_node_read(plan.nodes[i], &node, h) != 1) return h->last_error;
        for (int k = 0; k < node.key_count; ++k) node.record_offset[k] = moved(plan, node.record_offset[k]);
        if (node_write(plan.nodes[i], &node, &rebuilt) != 1) return rebuilt.last_error;
    }
    for (size_t i = 0; code == 1 && i < plan.frames.size();) {
        size_t j = i + 1;
        int64_t run = plan.frames[i].size;
        while (j < plan.frames.size() && plan.frames[j].from == plan.frames[i].from + run && run + plan.frames[j].size <= INT32_MAX) {
            run += plan.frames[j++].size;
        }
        code = rebuild_copy(h, plan.frames[i].from, &rebuilt, plan.frames[i].to, static_cast<int32_t>(run), block);
        i = j;
    }
    rebuilt.end_offset = static_cast<int32_t>(plan.end);
    // Without records the file ends where the record area begins, as a new one does.
    if (code == 1 && plan.frames.empty()) code = extend_to_data_start(&rebuilt, rebuilt.data_start);
    if (code == 1) code = write_handle_header(&rebuilt);
    *length = plan.end;
    return code;
}

int compact_in_operation(KeyedFile* h, int64_t* given_back) {
    if (h->change && h->change->batch) {
        kf_detail_set("a compaction cannot be part of a batch");
        return KF_E_FAIL;
    }
    Plan plan;
    const int planned = make_plan(h, &plan);
    if (planned != 1) return planned;
    const int64_t before = io_length(h);
    // Nothing to give back: the live frames fill the record area, and the file stays as it is.
    if (plan.end >= before) return 1;
    if (rebuild_in_side_file(h, build_compacted, &plan) != 1) return h->last_error;
    *given_back = before - plan.end;
    return 1;
}

}  // namespace

int KFILE_compact(KeyedFile* handle, int64_t* bytes_given_back) {
    kf_detail_clear();
    KeyedFile* h = handle;
    if (bytes_given_back) *bytes_given_back = 0;
    if (!h || h->fd < 0) return kf_fail(KF_E_BADHANDLE);
    if (!h->writable) return kf_fail(KF_E_READONLY);
    int64_t given_back = 0;
    const int r = run_writing_operation(h, 1, [&](HandleState&) { return compact_in_operation(h, &given_back); });
    if (r != 1) return kf_fail(r);
    if (bytes_given_back) *bytes_given_back = given_back;
    return 1;
}
