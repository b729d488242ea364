/*
 * Describes progress events for the wire layer, from the event itself down to the structural file
 * edit that one of its details can hold. An EvolveEvent carries an optional EvolveEventDetail; the
 * edit alternative of that detail carries an optional FileEditAction, and its question alternative
 * a QuestionKind. The descriptions follow this nesting from the inside out. The two unions are
 * tagged differently, which decides the shape of their JSON. Every description is built on the
 * first call and kept in a function-local static.
 */
#include "shared_types/evolve_event.hpp"

namespace ravlin::shared_types {

using wire::field;

// Names the kind of an event, sent as eventType, which is separate from the type tag of its
// detail. Some names occur in both lists, such as thinking, toolCall and streamDelta, but edit,
// progress and streamReset are only detail types, while start and reading are only event kinds.
// This table does not enforce a match between the two.
const wire::EnumInfo<EvolveEventType>& wire_info(wire::Tag<EvolveEventType>) {
  using T = EvolveEventType;
  static const auto info = wire::enumeration<T>("EvolveEventType", "",
                                                {
                                                    {T::Start, "start"},
                                                    {T::Iteration, "iteration"},
                                                    {T::Thinking, "thinking"},
                                                    {T::Reading, "reading"},
                                                    {T::SearchPackages, "searchPackages"},
                                                    {T::Editing, "editing"},
                                                    {T::BuildCheck, "buildCheck"},
                                                    {T::BuildPass, "buildPass"},
                                                    {T::BuildFail, "buildFail"},
                                                    {T::ToolCall, "toolCall"},
                                                    {T::ApiRequest, "apiRequest"},
                                                    {T::ApiResponse, "apiResponse"},
                                                    {T::Complete, "complete"},
                                                    {T::Error, "error"},
                                                    {T::Info, "info"},
                                                    {T::Summarizing, "summarizing"},
                                                    {T::Question, "question"},
                                                    {T::Answered, "answered"},
                                                    {T::Narration, "narration"},
                                                    {T::StreamDelta, "streamDelta"},
                                                });
  return info;
}

// A question detail whose kind is never set goes out as "agent", the default of that member.
const wire::EnumInfo<QuestionKind>& wire_info(wire::Tag<QuestionKind>) {
  static const auto info = wire::enumeration<QuestionKind>("QuestionKind", "",
                                                           {
                                                               {QuestionKind::Agent, "agent"},
                                                               {QuestionKind::Checkpoint, "checkpoint"},
                                                           });
  return info;
}

// External tagging makes the name of the alternative the single key around its fields. Setting
// system.defaults.dock.autohide to true is written as {"set": {"path":
// "system.defaults.dock.autohide", "value": true}}.
const wire::UnionInfo<FileEditAction>& wire_info(wire::Tag<FileEditAction>) {
  using A = FileEditAction;
  // Add and Remove have the same two fields, so the outer key alone tells a reader which of them
  // is meant.
  static const auto info = wire::tagged_union<A>(
      "FileEditAction", "", wire::Tagging::External, "",
      {
          wire::alternative<A, A::Add>("add", {field<&A::Add::path>("path"), field<&A::Add::values>("values")}),
          wire::alternative<A, A::Remove>("remove",
                                          {field<&A::Remove::path>("path"), field<&A::Remove::values>("values")}),
          wire::alternative<A, A::Set>("set", {field<&A::Set::path>("path"), field<&A::Set::value>("value")}),
          wire::alternative<A, A::SetAttrs>("setAttrs",
                                            {field<&A::SetAttrs::path>("path"), field<&A::SetAttrs::attrs>("attrs")}),
      });
  return info;
}

// Internal tagging puts the name of the alternative into the same object as its fields, as in
// {"type": "build", "pass": false, "attempt": 2, "output": "..."}. An alternative therefore must
// not get a field of its own with the key "type".
const wire::UnionInfo<EvolveEventDetail>& wire_info(wire::Tag<EvolveEventDetail>) {
  using D = EvolveEventDetail;
  // StreamReset has no fields, so its whole JSON is {"type": "streamReset"}. The optional action
  // of an edit and the optional choices of a question do not use skip_if_absent, unlike the
  // optional parts of the event below.
  static const auto info = wire::tagged_union<D>(
      "EvolveEventDetail", "", wire::Tagging::Internal, "type",
      {
          wire::alternative<D, D::Thinking>(
              "thinking", {field<&D::Thinking::category>("category"), field<&D::Thinking::text>("text")}),
          wire::alternative<D, D::ToolCall>("toolCall",
                                            {field<&D::ToolCall::tool>("tool"), field<&D::ToolCall::args>("args")}),
          wire::alternative<D, D::SearchPackages>(
              "searchPackages", {field<&D::SearchPackages::query>("query"), field<&D::SearchPackages::found>("found")}),
          wire::alternative<D, D::Edit>("edit", {field<&D::Edit::file>("file"), field<&D::Edit::action>("action")}),
          wire::alternative<D, D::Build>("build", {field<&D::Build::pass>("pass"), field<&D::Build::attempt>("attempt"),
                                                   field<&D::Build::output>("output")}),
          wire::alternative<D, D::BuildOutput>("buildOutput", {field<&D::BuildOutput::chunk>("chunk")}),
          wire::alternative<D, D::StreamDelta>("streamDelta", {field<&D::StreamDelta::text>("text")}),
          wire::alternative<D, D::StreamReset>("streamReset", {}),
          wire::alternative<D, D::Narration>("narration", {field<&D::Narration::text>("text")}),
          wire::alternative<D, D::Progress>(
              "progress", {field<&D::Progress::tokens>("tokens"), field<&D::Progress::budget>("budget"),
                           field<&D::Progress::iteration>("iteration"), field<&D::Progress::limit>("limit")}),
          wire::alternative<D, D::Question>("question",
                                            {field<&D::Question::text>("text"), field<&D::Question::choices>("choices"),
                                             field<&D::Question::kind>("kind")}),
          wire::alternative<D, D::Answered>("answered", {field<&D::Answered::text>("text")}),
      });
  return info;
}

// Of the four optional members only iteration lacks skip_if_absent, so its key is there even when
// it has no value. The smallest event thus has five keys: raw, summary, eventType, iteration and
// timestampMs.
const wire::RecordInfo<EvolveEvent>& wire_info(wire::Tag<EvolveEvent>) {
  using E = EvolveEvent;
  static const auto info = wire::record<E>(
      "EvolveEvent", "",
      {
          field<&E::raw>("raw"),
          field<&E::summary>("summary"),
          field<&E::event_type>("eventType"),
          field<&E::iteration>("iteration"),
          field<&E::timestamp_ms>("timestampMs"),
          field<&E::detail>("detail").skip_if_absent(),
          field<&E::telemetry>("telemetry").skip_if_absent(),
          field<&E::conversational_response>("conversationalResponse").skip_if_absent(),
      });
  return info;
}

}  // namespace ravlin::shared_types
