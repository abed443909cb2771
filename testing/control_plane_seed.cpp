// The free-node document of the fake control plane: one body with its ETag, the conditional answer, and the
// hold that keeps requests waiting until the test lets them go.
#include <condition_variable>

#include "testing/control_plane_server.hpp"

namespace tolm::testing {

// `mu` guards every other field. The one condition variable serves both directions: tests wait on
// it for requests to arrive, requests wait on it for the hold to end, so wake-ups use notify_all.
struct FakeControlPlane::SeedDocument {
    std::mutex mu;
    std::condition_variable cv;
    // Empty until set_seed runs; requests get a 404 until then.
    std::optional<std::string> body;
    std::string etag;
    bool holding = false;
    // Outranks `holding`: once set, a later hold_seed no longer blocks requests.
    bool ending = false;
    std::size_t held = 0;
};

std::shared_ptr<FakeControlPlane::SeedDocument> FakeControlPlane::make_seed_document() {
    return std::make_shared<SeedDocument>();
}

void FakeControlPlane::set_seed(std::string body, std::string etag) {
    std::lock_guard lock(seed_->mu);
    seed_->body = std::move(body);
    seed_->etag = std::move(etag);
}

void FakeControlPlane::hold_seed() {
    std::lock_guard lock(seed_->mu);
    seed_->holding = true;
}

void FakeControlPlane::release_seed() {
    {
        std::lock_guard lock(seed_->mu);
        seed_->holding = false;
    }
    seed_->cv.notify_all();
}

void FakeControlPlane::end_seed_holds() {
    {
        std::lock_guard lock(seed_->mu);
        seed_->ending = true;
    }
    seed_->cv.notify_all();
}

// Returns false if fewer than `count` requests are waiting when the timeout runs out.
bool FakeControlPlane::wait_seed_held(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(seed_->mu);
    return seed_->cv.wait_for(lock, timeout, [&] { return seed_->held >= count; });
}

ScriptedResponse FakeControlPlane::seed_reply(const RecordedRequest& request) {
    std::unique_lock lock(seed_->mu);
    // Counted even when nothing is held, but then the wait returns without giving up the lock and
    // the count drops again before a test could see it.
    ++seed_->held;
    seed_->cv.notify_all();
    seed_->cv.wait(lock, [&] { return !seed_->holding || seed_->ending; });
    --seed_->held;
    // Read after the wait, so a held request is answered with the document as it stands on
    // release, including a set_seed made meanwhile.
    if (!seed_->body)
        return ScriptedResponse::json(404, R"({"code":"NOT_FOUND"})");
    const auto asked = request.header("If-None-Match");
    // An empty ETag switches conditional answers off; otherwise the header must equal it exactly.
    if (!seed_->etag.empty() && asked && *asked == seed_->etag) {
        ScriptedResponse not_modified = ScriptedResponse::text(304, "");
        not_modified.headers.emplace_back("ETag", seed_->etag);
        return not_modified;
    }
    ScriptedResponse ok = ScriptedResponse::json(200, *seed_->body);
    if (!seed_->etag.empty())
        ok.headers.emplace_back("ETag", seed_->etag);
    return ok;
}

}  // namespace tolm::testing
