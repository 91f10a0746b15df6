# Layer sources compiled on their own in a unity build: their file-local names clash with those
# of another source of their layer.
set(QVN_UNITY_SKIP_SOURCES
  dialects/bedrock/bedrock.cpp
  dialects/gemini/gemini.cpp
  encoders/encode/reasoning_carrier.cpp
  encoders/encode_responses/provider.cpp
  guardrails/stream.cpp
  routes/messages/stream.cpp
  waterfall/cache/wire.cpp
)
list(TRANSFORM QVN_UNITY_SKIP_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
set_source_files_properties(${QVN_UNITY_SKIP_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
