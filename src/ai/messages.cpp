/*
 * Describes to the wire library how chat messages and tool calls map to JSON. The description of
 * Message tells its four alternatives apart by "role", and the assistant alternative can hold a
 * list of ToolCall, which is written by that type's own description.
 */
#include "ai/messages.hpp"

namespace ravlin::ai::messages {

using wire::field;

const wire::RecordInfo<ToolCall>& wire_info(wire::Tag<ToolCall>) {
  static const auto info = wire::record<ToolCall>("ToolCall", "",
                                                  {
                                                      field<&ToolCall::id>("id"),
                                                      field<&ToolCall::name>("name"),
                                                      field<&ToolCall::arguments>("arguments"),
                                                  });
  return info;
}

const wire::UnionInfo<Message>& wire_info(wire::Tag<Message>) {
  using M = Message;
  // With internal tagging the role sits beside the message's own members: a user message "hi"
  // becomes {"role":"user","content":"hi"}. The order of the fields here is the order in the log
  // form.
  static const auto info = wire::tagged_union<M>(
      "Message", "", wire::Tagging::Internal, "role",
      {
          wire::alternative<M, M::System>("system", {field<&M::System::content>("content")}),
          wire::alternative<M, M::User>("user", {field<&M::User::content>("content")}),
          wire::alternative<M, M::Assistant>("assistant",
                                             {field<&M::Assistant::content>("content"),
                                              field<&M::Assistant::tool_calls>("tool_calls").skip_if_absent()}),
          wire::alternative<M, M::Tool>(
              "tool", {field<&M::Tool::tool_call_id>("tool_call_id"), field<&M::Tool::content>("content")}),
      });
  return info;
}

}  // namespace ravlin::ai::messages
