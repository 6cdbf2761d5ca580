// vellumark-desktop: configures the shell, registers the application state and the command
// table, builds the shell context on a thread with an 8 MiB stack and runs the window until the
// user quits.
//
//   vellumark-desktop                 open the dashboard window
//   vellumark-desktop --automation    let a WebDriver session drive the window
//
// Every start-up failure ends the process with status 101 and one line on standard error.
#include <cstdio>
#include <cstring>
#include <string>

#include "dispatch.hpp"
#include "shell/shell.hpp"
#include "shell/stack_thread.hpp"
#include "startup.hpp"

extern const unsigned char vellumark_icon_png[];
extern const std::size_t vellumark_icon_png_size;

namespace {

constexpr int kStartupFailure = 101;

[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(kStartupFailure);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vellumark;
    shell::RunOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            options.automation = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", app::kProductName.data(), app::kProductVersion.data());
            return 0;
        } else {
            std::fprintf(stderr, "usage: vellumark-desktop [--automation]\n");
            return 2;
        }
    }

    shell::Builder builder;
    builder.plugin(shell::Plugin::Dialog).plugin(shell::Plugin::Opener);
    app::AppState state;
    app::CommandTable commands(state);
    builder.invoke_handler([&commands](std::string_view name,
                                       const nlohmann::json& args) -> std::optional<shell::Answer> {
        auto reply = commands.call(name, args);
        if (!reply) return std::nullopt;
        return shell::Answer{reply->ok, std::move(reply->body)};
    });
    builder.setup(app::setup_tray);

    shell::Context context;
    const std::string_view icon(reinterpret_cast<const char*>(vellumark_icon_png),
                                vellumark_icon_png_size);
    auto built =
        shell::run_on_stack(shell::kContextStackSize, [&] { context = app::build_context(icon); });
    if (!built) {
        if (built.error().kind == shell::StackThreadError::CannotCreate)
            stop("unable to create thread with 8MiB stack");
        stop("vellumark-desktop: the generated context failed during creation: " +
             built.error().message);
    }

    auto status = shell::run(builder, std::move(context), options);
    if (!status) stop("error running Vellumark: " + status.error());
    return *status;
}
