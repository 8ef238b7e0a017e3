// A filter node that does nothing but copy its two inputs to its two outputs in the audio thread: the route's
// filter with no Calmora code in it. bench/route-churn puts it where the route's filter sits (between a null
// sink's monitor and the output), so what that topology costs by itself can be told from what the route adds.
//   passthrough_filter NODE_NAME   runs until SIGINT or SIGTERM

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <string>

namespace {

struct PassThrough {
    pw_main_loop* loop = nullptr;
    pw_filter* filter = nullptr;
    void* inputs[2] = {nullptr, nullptr};
    void* outputs[2] = {nullptr, nullptr};
};

void process(void* data, spa_io_position* position) {
    auto* self = static_cast<PassThrough*>(data);
    const auto frames = static_cast<std::uint32_t>(position->clock.duration);
    for (int i = 0; i < 2; ++i) {
        const auto* in = static_cast<const float*>(pw_filter_get_dsp_buffer(self->inputs[i], frames));
        auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(self->outputs[i], frames));
        if (out == nullptr) {
            continue;
        }
        if (in != nullptr) {
            std::memcpy(out, in, frames * sizeof(float));
        } else {
            std::memset(out, 0, frames * sizeof(float));
        }
    }
}

void quit(void* data, int /*signal*/) {
    pw_main_loop_quit(static_cast<PassThrough*>(data)->loop);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: passthrough_filter NODE_NAME\n");
        return 2;
    }
    pw_init(&argc, &argv);
    PassThrough self;
    self.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(self.loop);
    pw_loop_add_signal(loop, SIGINT, quit, &self);
    pw_loop_add_signal(loop, SIGTERM, quit, &self);
    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.process = process;
        return e;
    }();
    // The route filter's own node properties, passive ports included.
    self.filter = pw_filter_new_simple(loop, argv[1],
                                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                                         "Filter", PW_KEY_MEDIA_ROLE, "DSP", PW_KEY_NODE_NAME,
                                                         argv[1], "node.passive", "true", nullptr),
                                       &events, &self);
    const char* channels[2] = {"FL", "FR"};
    for (int i = 0; i < 2; ++i) {
        for (const bool input : {true, false}) {
            const std::string name = std::string(input ? "input_" : "output_") + channels[i];
            void* port = pw_filter_add_port(self.filter, input ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                                            PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                            pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                              PW_KEY_PORT_NAME, name.c_str(),
                                                              PW_KEY_AUDIO_CHANNEL, channels[i], nullptr),
                                            nullptr, 0);
            (input ? self.inputs : self.outputs)[i] = port;
        }
    }
    if (pw_filter_connect(self.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        std::fprintf(stderr, "passthrough_filter: could not connect\n");
        return 1;
    }
    pw_main_loop_run(self.loop);
    pw_filter_destroy(self.filter);
    pw_main_loop_destroy(self.loop);
    pw_deinit();
    return 0;
}
