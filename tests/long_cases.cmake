# Read by CTest after the test programs have listed their cases
# (tests/CMakeLists.txt): the cases that take seconds, most of them waiting on
# purpose (lock waits, stalled servers, bounded calls, deep trees). A parallel
# run starts them first instead of ending on one of them while the other
# places stand idle; a later run in the same build folder orders by the times
# CTest measured. A name no program lists any more is passed over.
set(orvo_long_cases
  ComponentViewsTest.TreeOfAThirtyThousandLevelChainInBoundedMemory 40
  GraphTest.LongChainsNeedNoDeepCallStack 20
  DevmodeStoreBoundTest.EveryCallToTheStoreEndsWithinItsBound 14
  RequirementsFileTest.WritersExcludeEachOtherThroughTheDirectorysLock 11
  ConcurrencyTest.ManyWriterProcessesLoseNoUpdate 10
  DevmodeLoginTest.FailuresAfterTheTokenStoreNothing 9
  NetworkE2ETest.NoWaitLineInJsonMode 8
  NetworkE2ETest.ALongWaitIsToldOnATerminal 8
  InstallerOutputTest.CapturesOfTheVirtualDevicesInstallEndWithTheTool 7
  InstallerOutputTest.CapturesOfAServerInstallEndWithTheTool 7
  InstallerOutputTest.CapturesOfALocalFileInstallEndWithTheTool 7
  WaitNoticeTest.OneNoticePerExchangeOfTheMainThread 6
  SetupCrashTest.AcrossFileSystems 6
  LongWorkE2ETest.AtTheTerminalNothingTheInstallerStartedOutlivesTheRollback 6
  DevmodeStoreBoundTest.TheUnlockIsBoundedButNotThePromptOnScreen 6
  TpxClientTest.ConcurrentRequestsShareOneClient 5
  HttpLayerTest.StalledTransfersAreFailedAttemptsNamingTheHost 5)
while(orvo_long_cases)
  list(POP_FRONT orvo_long_cases orvo_case orvo_seconds)
  set_tests_properties(${orvo_case} PROPERTIES COST ${orvo_seconds})
endwhile()
