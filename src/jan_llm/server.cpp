#include "jan_llm/server.h"

#include <fmt/format.h>

#include "jan_llm/codesign.h"
#include "jan_llm/error_tail.h"
#include "jan_llm/hardware.h"
#include "jan_llm/jan_paths.h"
#include "jan_llm/launch.h"
#include "platform/fs/paths.h"
#include "platform/log/log.h"
#include "platform/net/loopback.h"
#include "platform/process/child.h"
#include "platform/text/text.h"

namespace zarnik::jan_llm {

Result<PortProbe> find_free_port() {
    auto l = net::LoopbackListener::bind(1);
    if (!l) return std::move(l).take_error();
    PortProbe p;
    p.port = l->port();
    p.fd = std::move(*l).take_fd();
    return p;
}

void stop_server(JanLLMState& state) {
    // Taken out under the lock, killed and reaped outside it.
    state.process.take().reset();
    state.port.set(std::nullopt);
    state.model_id.set(std::nullopt);
    state.stderr_log.set(std::nullopt);
    state.cpu_only.set(false);
}

void unload_model(JanLLMState& state) {
    const auto turn = state.load_order.begin();
    stop_server(state);
    log::info(log::JAN_LLM, "llama-server stopped");
}

Result<std::uint16_t> load_model(JanLLMState& state, const LoadModelRequest& req, const std::string& jan_website,
                                 const Environment& env, const HealthLimits& health) {
    const auto turn = state.load_order.begin();
    // Replaced before its turn came: the later load or unload runs next and does the stop, so
    // starting a server here would only start one for it to kill.
    if (turn.superseded()) return fail(ErrorKind::cancelled, LOAD_CANCELLED_TEXT);
    stop_server(state);

    const JanPaths paths = resolve_jan_paths(env);
    if (!paths.llama_server_bin)
        return fail(fmt::format("Không tìm thấy llama-server binary. Hãy cài Jan ({}) trước.", jan_website));
    const std::string& program = *paths.llama_server_bin;

    auto probe = find_free_port();
    if (!probe) return fail(fmt::format("Không tìm được port trống: {}", probe.error()));
    const std::uint16_t port = probe->port;

    const HardwareInfo hw = detect_hardware(env);
    const LaunchSettings s = derive_launch_settings(req, hw, auto_gpu_layers(hw), auto_ctx_size(hw));
    const auto args = server_args(req.model_path, port, s);
    log::info(log::JAN_LLM,
              "Starting llama-server: {} → port {} | gpu_layers={} ctx={} threads={} threads_batch={} flash={} cache_k/v={}",
              req.model_path, port, s.gpu_layers, s.ctx_size, s.threads, s.threads_batch, s.flash_attn, s.cache_type);

    if (auto prepared = prepare_llama_server(program, env); !prepared)
        log::warn(log::JAN_LLM, "prepare_llama_server: {} (continuing anyway)", prepared.error());

    const auto stderr_path = env.temp_dir / "llama-server-stderr.log";
    // Created afresh here, safely; when that fails (a link, a FIFO or another user's file holds
    // the name) the server's error output is dropped, and no later text quotes that file.
    const bool stderr_ok = fs::create_private_file(stderr_path).ok();

    probe->fd.reset();

    if (s.cpu_only)
        log::warn(log::JAN_LLM,
                  "[Jan] ⚠️  CPU-only mode (gpu_layers=0). Inference will be slow (~1-2 tok/s). ctx={} reduces prefill time.",
                  s.ctx_size);

    if (turn.superseded()) return fail(ErrorKind::cancelled, LOAD_CANCELLED_TEXT);

    process::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.env = {{API_KEY_ENV, state.api_key}};
    cmd.stdout_to = process::Output::discard();
    cmd.stderr_to = stderr_ok ? process::Output::file(stderr_path) : process::Output::discard();
    auto spawned = process::spawn_persistent(std::move(cmd));
    if (!spawned) return fail(fmt::format("Không thể khởi động llama-server: {}", spawned.error()));
    std::unique_ptr<process::Child> child = std::move(spawned).value();

    ServerWatch watch;
    watch.exited = [&child]() -> std::optional<int> {
        const auto st = child->try_wait();
        if (!st) return std::nullopt;
        return st->code ? *st->code : -1;
    };
    watch.kill_and_wait = [&child] { child->kill(); };
    watch.pause = [&turn](std::chrono::milliseconds d) { return turn.pause(d); };
    watch.replaced = [&turn] { return turn.superseded(); };
    if (stderr_ok) watch.error_tail = [&stderr_path] { return error_output_tail(stderr_path); };
    if (auto ready = wait_until_healthy(port, stderr_path, watch, health); !ready) return std::move(ready).take_error();

    log::info(log::JAN_LLM, "✅ llama-server ready on port {}", port);
    // A handle already in the slot is released (so killed) outside the lock.
    state.process.exchange(std::move(child)).reset();
    // The program's end does not wait for this turn: asked after the store, it sees the server
    // in the slot and kills it; asked before, this load takes it back out.
    if (turn.superseded()) {
        state.process.take().reset();
        return fail(ErrorKind::cancelled, LOAD_CANCELLED_TEXT);
    }
    state.port.set(port);
    state.model_id.set(req.model_path);
    state.stderr_log.set(stderr_ok ? std::optional<std::filesystem::path>(stderr_path) : std::nullopt);
    state.cpu_only.set(s.cpu_only);
    return port;
}

}  // namespace zarnik::jan_llm
