// A capture destination and a clock for the capture unit tests: the sink writes each record's
// full JSON form, refuses to prepare the request ids it is told to, answers deliveries from a
// script (taking everything once the script is used up) and can hold a call until released;
// given a spill store it hands records over as the batch sink does (split when they hold content
// in spill files or do not fit), reading the part files of each split record it takes, as a host
// would; it can also keep a copy of every record it prepares. The clock moves only by hand or by
// the worker's pauses, which it records.
#pragma once
#include "capture/collector/delivery.hpp"
#include "capture/record/record.hpp"
#include "capture/record/split.hpp"

#include <boost/json/parse.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qvn::test {

class ManualClock final : public capture::delivery::Clock {
public:
    Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void sleep_for(std::chrono::nanoseconds duration) const override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        now_ += duration;
    }
    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    mutable Instant now_ = Instant{} + std::chrono::hours(1);
    mutable std::vector<std::chrono::milliseconds> sleeps_;
};

class FakeCaptureSink final : public capture::delivery::Sink {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> delivered;          // record texts taken, in order
        std::vector<std::size_t> calls;              // payloads per deliver call
        std::deque<std::vector<bool>> script;        // answers of the next calls
        std::set<std::string> unpreparable;          // request ids prepare refuses
        std::size_t prepares = 0;
        bool hold = false;                           // deliver waits while set
        bool holding = false;                        // a deliver call is waiting
        bool gathers = false;
        std::chrono::milliseconds gather_window = capture::delivery::kBatchWindow;
        bool keep_records = false;                   // copy every prepared record into `kept`
        std::vector<capture::record::Record> kept;
        std::shared_ptr<capture::spill::SpillStore> store;  // set: records are split as needed
        struct SeenPart {
            bool frames = false;
            std::string path;
            std::uint64_t size = 0;
            std::string contents;  // read while the sink held the record
        };
        struct SeenSplit {
            std::string head;
            std::string key;
            std::vector<SeenPart> parts;
        };
        std::vector<SeenSplit> splits;  // split records taken, in order

        std::vector<SeenSplit> taken_splits() {
            std::lock_guard lock(mutex);
            return splits;
        }
        std::vector<capture::record::Record> kept_records() {
            std::lock_guard lock(mutex);
            return kept;
        }

        std::vector<std::string> taken() {
            std::lock_guard lock(mutex);
            return delivered;
        }
        void release() {
            std::lock_guard lock(mutex);
            hold = false;
            changed.notify_all();
        }
    };

    explicit FakeCaptureSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

    struct Text final : capture::delivery::Payload {
        std::string text;
        std::optional<capture::split::SplitRecord> split;
    };

    std::unique_ptr<capture::delivery::Payload> prepare(const capture::record::Record& record,
                                                        std::uint64_t limit) override {
        std::shared_ptr<capture::spill::SpillStore> store;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->prepares;
            if (state_->keep_records) state_->kept.push_back(record);
            if (state_->unpreparable.contains(record.request.request_id)) return nullptr;
            store = state_->store;
        }
        if (store) {
            auto form = capture::split::batch_form(record, store, limit, false);
            if (!form) return nullptr;
            auto payload = std::make_unique<Text>();
            if (auto* text = std::get_if<std::string>(&*form)) {
                payload->text = std::move(*text);
            } else {
                payload->split = std::move(std::get<capture::split::SplitRecord>(*form));
                payload->text = payload->split->head;
            }
            payload->bytes = payload->text.size();
            return payload;
        }
        if (!capture::record::Record::valid(record)) return nullptr;
        capture::budget::Limited out(limit);
        capture::budget::Writer writer(out);
        if (!capture::record::Record::serialize_update(record, writer, false)) return nullptr;
        auto payload = std::make_unique<Text>();
        payload->text = std::string(out.view());
        payload->bytes = payload->text.size();
        return payload;
    }
    bool maintain() override { return true; }
    std::vector<bool> deliver(std::span<capture::delivery::Payload* const> payloads) override {
        std::unique_lock lock(state_->mutex);
        state_->holding = true;
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return !state_->hold; });
        state_->holding = false;
        state_->calls.push_back(payloads.size());
        std::vector<bool> answer(payloads.size(), true);
        if (!state_->script.empty()) {
            answer = std::move(state_->script.front());
            state_->script.pop_front();
        }
        for (std::size_t i = 0; i < payloads.size() && i < answer.size(); ++i) {
            if (!answer[i]) continue;
            const auto* payload = static_cast<Text*>(payloads[i]);
            state_->delivered.push_back(payload->text);
            if (payload->split) state_->splits.push_back(seen(*payload->split));
        }
        return answer;
    }
    bool gathers() const override { return state_->gathers; }
    std::chrono::milliseconds gather_window() const override { return state_->gather_window; }
    std::optional<std::uint64_t> part_threshold() const override {
        std::lock_guard lock(state_->mutex);
        if (!state_->store) return std::nullopt;
        return state_->store->part_threshold_bytes();
    }

private:
    static State::SeenSplit seen(const capture::split::SplitRecord& split) {
        State::SeenSplit out{split.head, split.key, {}};
        for (const auto& part : split.parts) {
            std::ifstream in(part.file->path(), std::ios::binary);
            std::stringstream contents;
            contents << in.rdbuf();
            out.parts.push_back({part.frames, part.file->path().string(), part.size, contents.str()});
        }
        return out;
    }

    std::shared_ptr<State> state_;
};

// A record that passes the validity rule, with the given request id.
inline capture::record::Record capture_record(std::string request_id) {
    capture::record::Record record;
    record.request.request_id = std::move(request_id);
    record.request.scope = {"org", "identity", "app"};
    record.request.context =
        std::make_shared<boost::json::value>(boost::json::parse(R"({"schema_version":1,"request":{}})"));
    record.captured_at = 1.0;
    return record;
}

}  // namespace qvn::test
