#include "platform/audio/audio.h"

#include "core/process.h"

#include "tests/support/requires.h"
#include "tests/support/sound_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>

namespace corvane::audio {
namespace {

TEST(TransportFor, NamesHowTheSourceReachesTheMachine) {
    struct Case {
        std::optional<std::string> bus, form_factor;
        std::string transport;
    };
    const Case cases[] = {
        {"usb", "headset", "USB"},
        {"usb", std::nullopt, "USB"},
        {"bluetooth", "headset", "Bluetooth"},
        {"pci", "internal", "Built-in"},
        {"pci", std::nullopt, "Built-in"},
        {"platform", "microphone", "Built-in"},
        {std::nullopt, "internal", "Built-in"},
        {std::nullopt, std::nullopt, "Virtual"},   // null sink monitors, remaps, pipes
        {std::nullopt, "webcam", "Virtual"},
        {"", std::nullopt, "Virtual"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transport_for(c.bus, c.form_factor), c.transport)
            << c.bus.value_or("(none)") << " / " << c.form_factor.value_or("(none)");
}

template <class Pred>
bool wait_for(Pred pred) {
    for (int i = 0; i < 1200; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(AudioClient, DefaultSourceAndARecordStreamThatCorks) {
    CORVANE_NEEDS("pulseaudio", "pactl", "paplay", "espeak-ng");
    testing::SoundDaemon sound;
    auto client = audio::client();
    ASSERT_TRUE(client) << client.error();

    auto source = (*client)->default_source();
    ASSERT_TRUE(source) << source.error();
    ASSERT_TRUE(source->has_value());
    EXPECT_EQ((*source)->name, "mic");
    EXPECT_EQ((*source)->description, "Mic");
    EXPECT_EQ(transport_for((*source)->bus, (*source)->form_factor), "Virtual");

    // The properties are read as the server has them: a source that says it is on USB.
    auto pactl = [](std::vector<std::string> args) {
        ProcessOptions options;
        options.argv = {"pactl"};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.timeout = std::chrono::seconds(60);
        auto done = run_process(options);
        ASSERT_TRUE(done && done->success()) << (done ? done->err : done.error());
    };
    pactl({"load-module", "module-remap-source", "source_name=usbmic", "master=micsink.monitor",
           "source_properties='device.bus=usb device.form_factor=headset device.description=Headset'"});
    pactl({"set-default-source", "usbmic"});
    auto usb = (*client)->default_source();
    ASSERT_TRUE(usb && usb->has_value());
    EXPECT_EQ((*usb)->name, "usbmic");
    EXPECT_EQ((*usb)->description, "Headset");
    EXPECT_EQ((*usb)->bus, "usb");
    EXPECT_EQ((*usb)->form_factor, "headset");
    pactl({"set-default-source", "mic"});

    auto missing = (*client)->record("no-such-source", [](const Block&) {});
    EXPECT_FALSE(missing);

    // The microphone runs on the wall clock, so blocks arrive even in silence.
    std::atomic<size_t> frames{0};
    auto stream = (*client)->record("", [&](const Block& block) {
        EXPECT_EQ(block.channels, 2);
        frames += block.frames;
    });
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ((*stream)->rate(), 44100u);
    ASSERT_TRUE(wait_for([&] { return frames.load() > 44100 / 4; }));

    // Corked, nothing arrives (once what was under way has landed).
    ASSERT_TRUE((*stream)->set_corked(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t when_corked = frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(frames.load(), when_corked);
    ASSERT_TRUE((*stream)->set_corked(false));
    EXPECT_TRUE(wait_for([&] { return frames.load() > when_corked + 44100 / 4; }));
}

TEST(TransportCode, FourCharactersOfTheTransportsName) {
    struct Case {
        std::string_view transport;
        uint32_t code;
    };
    const Case cases[] = {
        {"Built-in", 0x626c746eu},  // 'bltn'
        {"USB", 0x75736220u},       // 'usb '
        {"Bluetooth", 0x626c7565u}, // 'blue'
        {"Virtual", 0x76697274u},   // 'virt'
        {"", 0},
        {"usb", 0},  // the names as transport_for gives them, nothing looser
    };
    for (const auto& c : cases) EXPECT_EQ(transport_code(c.transport), c.code) << c.transport;
}

// What pactl says the server's default source is.
std::string pactl_default_source() {
    ProcessOptions options;
    options.argv = {"pactl", "get-default-source"};
    options.timeout = std::chrono::seconds(60);
    auto done = run_process(options);
    if (!done || !done->success()) return "(pactl failed)";
    std::string out = done->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const SourceInfo* named(const SourceList& list, const std::string& name) {
    for (const auto& s : list.sources)
        if (s.name == name) return &s;
    return nullptr;
}

TEST(AudioClient, SourcesTheirStateAndTheDefault) {
    CORVANE_NEEDS("pulseaudio", "pactl", "parecord");
    testing::SoundDaemon sound(testing::SoundDaemon::SecondMic::yes);
    auto client = audio::client();
    ASSERT_TRUE(client) << client.error();

    auto list = (*client)->sources();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->default_name, "mic");
    EXPECT_EQ((*client)->default_source_name().value(), "mic");
    const SourceInfo* mic = named(*list, "mic");
    const SourceInfo* mic2 = named(*list, "mic2");
    const SourceInfo* monitor = named(*list, "spk.monitor");
    ASSERT_TRUE(mic && mic2 && monitor);
    EXPECT_EQ(mic2->description, "Mic 2");
    EXPECT_FALSE(mic->is_monitor);
    EXPECT_FALSE(mic2->is_monitor);
    EXPECT_TRUE(monitor->is_monitor);
    EXPECT_NE(mic->index, mic2->index);
    EXPECT_NE(mic2->state, SourceState::running);

    // The default follows the index; an index no source has changes nothing.
    uint32_t mic2_index = mic2->index, mic_index = mic->index;
    EXPECT_EQ((*client)->set_default_source(mic2_index), 0);
    EXPECT_EQ((*client)->default_source_name().value(), "mic2");
    EXPECT_EQ(pactl_default_source(), "mic2");
    uint32_t unused = 0;
    for (const auto& s : list->sources) unused = std::max(unused, s.index + 1);
    for (uint32_t bad : {unused, unused + 1000, uint32_t(-1)})
        EXPECT_EQ((*client)->set_default_source(bad), 5) << bad << " (PA_ERR_NOENTITY)";
    EXPECT_EQ((*client)->default_source_name().value(), "mic2");

    // A recorder makes its source run and is listed with the properties it gave.
    ProcessOptions options;
    options.argv = {"parecord", "--raw", "-d", "mic2", "--property=application.process.binary=zoom",
                    "--property=application.name=Meeting", "/dev/null"};
    auto recorder = ChildProcess::spawn(options, false, false, false);
    ASSERT_TRUE(recorder) << recorder.error();
    std::vector<SourceOutput> outputs;
    ASSERT_TRUE(wait_for([&] {
        auto now = (*client)->source_outputs(mic2_index);
        if (now) outputs = *now;
        return !outputs.empty();
    }));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].source, mic2_index);
    EXPECT_TRUE(outputs[0].client.has_value());
    EXPECT_EQ(outputs[0].process_binary, "zoom");
    EXPECT_EQ(outputs[0].application_name, "Meeting");
    EXPECT_TRUE((*client)->source_outputs(mic_index).value().empty());
    EXPECT_TRUE(wait_for([&] {
        auto now = (*client)->sources();
        const SourceInfo* s = now ? named(*now, "mic2") : nullptr;
        return s && s->state == SourceState::running;
    }));
    recorder->kill_group(SIGINT);
    recorder->wait();
    EXPECT_TRUE(wait_for([&] {
        auto now = (*client)->sources();
        const SourceInfo* s = now ? named(*now, "mic2") : nullptr;
        return s && s->state != SourceState::running && (*client)->source_outputs(mic2_index).value().empty();
    }));
    EXPECT_EQ((*client)->set_default_source(mic_index), 0);
    EXPECT_EQ(pactl_default_source(), "mic");
}

}  // namespace
}  // namespace corvane::audio
