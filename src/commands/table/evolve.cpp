/*
 * Binds the commands that start an evolve run, answer a question it asks and cancel it. They are
 * separate calls that share nothing here but the app handle.
 */
#include "commands/evolve.hpp"
#include "commands/table/groups.hpp"

namespace ravlin::commands::table {

void register_evolve(CommandTable& table) {
  table.add({"darwin_evolve", Mode::Async, "darwin.evolve"}, [](const Call& call) -> Reply {
    auto description = TRY(call.args.required<std::string>("description"));
    return reply(evolve::run_evolve(call.app, description));
  });
  table.add({"darwin_evolve_answer", Mode::Async, "darwin.evolveAnswer"}, [](const Call& call) -> Reply {
    auto answer = TRY(call.args.required<std::string>("answer"));
    // The answer is not used again in this handler, so it is moved; that is why the local is not
    // const.
    return reply(evolve::answer_evolve_question(call.app, std::move(answer)));
  });
  table.add({"darwin_evolve_cancel", Mode::AsyncNoArgs, "darwin.evolveCancel"},
            [](const Call& call) { return reply(evolve::cancel_evolve(call.app)); });
}

}  // namespace ravlin::commands::table
