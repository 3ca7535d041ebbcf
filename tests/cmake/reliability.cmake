# Reliability tests: the fuzz targets' corpus replays (ordinary suite), and the soak test's label.
get_property(QOR_FUZZ_NAMES GLOBAL PROPERTY QOR_FUZZ_NAMES)
get_property(QOR_FUZZ_CORPUS_DIR GLOBAL PROPERTY QOR_FUZZ_CORPUS_DIR)
foreach(name ${QOR_FUZZ_NAMES})
  if(TARGET fuzz_replay_${name})
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay_${name} ${QOR_FUZZ_CORPUS_DIR}/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
  endif()
endforeach()
