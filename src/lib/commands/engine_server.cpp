#include "jan_llm/chat.h"
#include "jan_llm/server.h"
#include "lib/commands/registry.h"

namespace zarnik::lib {

namespace {

struct LoadModelArgs {
    jan_llm::LoadModelRequest request;
    static constexpr auto fields = std::tuple{json::field("request", &LoadModelArgs::request)};
};

struct StreamChatArgs {
    ChannelArg channel;
    std::vector<jan_llm::ChatMessagePayload> messages;
    std::optional<std::vector<jan_llm::ToolSchema>> tools;
    std::optional<float> temperature;
    std::optional<std::uint32_t> maxTokens;
    static constexpr auto fields = std::tuple{json::field("channel", &StreamChatArgs::channel),
                                              json::field("messages", &StreamChatArgs::messages),
                                              json::field("tools", &StreamChatArgs::tools),
                                              json::field("temperature", &StreamChatArgs::temperature),
                                              json::field("maxTokens", &StreamChatArgs::maxTokens)};
};

}  // namespace

void add_engine_server_commands(CommandTable& t) {
    t.add<LoadModelArgs>("jan_load_model", Run::task, [](LoadModelArgs a, CallEnv& env) {
        return to_answer(jan_llm::load_model(env.state, a.request, env.app.settings().jan_website));
    });
    t.add<NoArgs>("jan_unload_model", Run::task, [](NoArgs, CallEnv& env) -> Answer {
        jan_llm::unload_model(env.state);
        return json::Json(nullptr);
    });
    t.add<StreamChatArgs>("jan_stream_chat", Run::task, [](StreamChatArgs a, CallEnv& env) {
        jan_llm::ChatRequest req{std::move(a.messages), std::move(a.tools), a.temperature, a.maxTokens};
        return to_answer(jan_llm::stream_chat(env.state, a.channel.channel.get(), req));
    });
}

}  // namespace zarnik::lib
