#include "desktop/event_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pistavolo {
namespace {

TEST(DesktopEventQueue, GivesEveryKindOfValueBackInArrivalOrder) {
    DesktopEventQueue queue;
    EXPECT_EQ(queue.try_take(), std::nullopt);
    const ResultRecord record{true, "Listo."};
    queue.post(desktop_event::ready, std::string("http://127.0.0.1:8787/manage/x"));
    queue.post(desktop_event::open);
    queue.post(desktop_event::installed, record);
    queue.post("something-else", std::string("kept as it came"));
    queue.post(desktop_event::stopped);

    const std::vector<DesktopEvent> expected{
        {"ready", std::string("http://127.0.0.1:8787/manage/x")},
        {"open", std::monostate{}},
        {"installed", record},
        {"something-else", std::string("kept as it came")},
        {"stopped", std::monostate{}},
    };
    for (const auto& event : expected) EXPECT_EQ(queue.try_take(), event);
    EXPECT_EQ(queue.try_take(), std::nullopt);
}

// Producers on several threads while the consumer drains: nothing lost, nothing doubled, and each
// producer's events keep their order.
TEST(DesktopEventQueue, ManyProducersOneConsumer) {
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    DesktopEventQueue queue;
    std::vector<std::thread> threads;
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([&queue, producer] {
            for (int index = 0; index < per_producer; ++index) {
                queue.post(std::to_string(producer), std::to_string(index));
            }
        });
    }
    std::vector<int> next(producers, 0);
    int taken = 0;
    while (taken < producers * per_producer) {
        auto event = queue.try_take();
        if (!event) {
            std::this_thread::yield();
            continue;
        }
        const int producer = std::stoi(event->kind);
        ASSERT_EQ(std::get<std::string>(event->value), std::to_string(next[producer])) << "producer " << producer;
        ++next[producer];
        ++taken;
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(queue.try_take(), std::nullopt);
    for (int count : next) EXPECT_EQ(count, per_producer);
}

}  // namespace
}  // namespace pistavolo
