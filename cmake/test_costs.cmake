# Read by ctest after a test binary's discovered tests (their names in QEL_COSTED_TESTS): the
# seconds a test of the name takes on a loaded machine, so that ctest starts the long ones first,
# and which tests run alone.
# A fresh clone has no record of how long its tests took; in declared order the long text
# recognition tests came last and ran on alone while the other cores stood idle. Once ctest has
# timed a test (Testing/Temporary/CTestCostData.txt), its own figure counts instead.
set(_qel_costs
  "^LocalEngineLines\\." 190
  "^TextFindExit\\." 50
  "^(TextWaitPages|Pages/TextWaitPage)\\." 60
  "^WebPages\\." 40
  "^TitleBars\\." 40
  "^TextWait\\." 30
  "^(DetectionConversion|ScreenCutOuts|SelfTestWindow|PointerHold)\\." 25
  "^LocalEngineFrames\\." 15
  "^(ShellWindow|FindTemplateOnScreens|OverlayX11|RealScreen)\\." 20
  "^(InjectInput|X11Synthesizer|FindTemplate)\\." 5)
# Tests that time the program's waits against their limits run alone (beside whatever else loads
# the machine): started beside a dozen text recognition processes and browsers, on a machine whose
# cores are already taken, a thread woken at its limit was measured running 100-400 ms later, in any
# process, which a test of a limit + 10% cannot tell from a late answer. So do the tests of typed
# keys that a receiver must read in real time (a foreign character's spare keycode is emptied soon
# after the call; a held key must not repeat). Each test has a display of its own: the others (a
# pointer's clicks, a probe's painted block, a reading of the desktop once the typed line is shown)
# run beside the rest. The binaries whose every test is of that kind run alone as a whole.
set(_qel_alone
  "^TextWait\\."
  "^RealScreen\\.WaitForAbsentTextAnswersWithinItsTimeLimit$"
  "^X11Synthesizer\\."
  "^Zclick\\.(TypedTextArrivesExactlyAndInOrder|ChordsPressTheirModifiersAroundTheKey|HeldKeyStaysDown)"
  "^(DemoMacros\\.|FlappyDemo\\.Keeps)")
foreach(_qel_test IN LISTS QEL_COSTED_TESTS)
  foreach(_qel_pattern IN LISTS _qel_alone)
    if(_qel_test MATCHES "${_qel_pattern}")
      set_tests_properties("${_qel_test}" PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
  set(_qel_rest ${_qel_costs})
  while(_qel_rest)
    list(POP_FRONT _qel_rest _qel_pattern _qel_cost)
    if(_qel_test MATCHES "${_qel_pattern}")
      set_tests_properties("${_qel_test}" PROPERTIES COST ${_qel_cost})
      # The long ones read text on several threads (or beside a browser): each takes two of
      # ctest's slots, so that the slots scripts/test adds beyond the cores go to tests that
      # mostly wait on their display, not to a third reading on two cores.
      if(_qel_cost GREATER_EQUAL 20)
        set_tests_properties("${_qel_test}" PROPERTIES PROCESSORS 2)
      endif()
      break()
    endif()
  endwhile()
endforeach()
