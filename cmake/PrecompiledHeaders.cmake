# Precompiled Qt headers for the clang builds (with RAVAVIZA_TEST_PCH): the Qt widget headers are
# the largest part of a UI source's front end (about 2 s of clang's time on each), and clang reads
# only the parts of a precompiled header a source uses. Two shared copies serve every target that
# compiles against Qt Widgets: one for the libraries (compiled as they are, -fPIC at the build's
# optimisation level) and one for the test programs (GoogleTest, the standard library and Qt, as
# their own sources are compiled). Programs' own sources keep no precompiled header (-fPIE), nor
# does the g++ build, which thereby still proves that every file includes what it uses.
#
# Called once, after every target is defined: ravaviza_qt_precompiled_headers().

set(RAVAVIZA_PCH_QT_HEADERS
  <QApplication> <QWidget> <QLabel> <QPushButton> <QAbstractButton> <QLineEdit> <QProgressBar>
  <QMessageBox> <QVBoxLayout> <QScrollArea> <QTextBrowser> <QMenu> <QPointer> <QString> <QTimer>
  <QPixmap> <QPainter> <QColor> <QFont> <QObject> <QMetaObject> <QEvent> <QCloseEvent>
  <QMouseEvent> <QUrl> <QtCore/QVariant> <QtCore/qmetatype.h> <QtGui/qtextcursor.h>)

# Whether the target compiles against Qt Widgets: it links Qt6::Widgets itself or through the
# usage requirements of what it links (not through a library's private, link-only dependencies).
function(_ravaviza_compiles_with_widgets target out)
  get_target_property(_libs ${target} LINK_LIBRARIES)
  set(_seen)
  set(_found OFF)
  while(_libs)
    list(POP_FRONT _libs _lib)
    if(_lib STREQUAL "Qt6::Widgets")
      set(_found ON)
      break()
    endif()
    if(_lib MATCHES "^[$-]" OR NOT TARGET ${_lib} OR _lib IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_lib})
    get_target_property(_more ${_lib} INTERFACE_LINK_LIBRARIES)
    if(_more)
      list(APPEND _libs ${_more})
    endif()
  endwhile()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

function(ravaviza_qt_precompiled_headers)
  if(NOT RAVAVIZA_TEST_PCH)
    return()
  endif()
  find_package(Qt6 QUIET COMPONENTS Widgets)
  if(NOT TARGET Qt6::Widgets)
    return()
  endif()
  _ravaviza_collect_targets(${CMAKE_SOURCE_DIR} _all)
  set(_libraries)
  set(_tests)
  set(_candidates_libraries)
  set(_candidates_tests)
  foreach(_target IN LISTS _all)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_test ${_target} RAVAVIZA_TEST_PROGRAM)
    if(_test)
      list(APPEND _candidates_tests ${_target})
    elseif(_type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      get_target_property(_own ${_target} PRECOMPILE_HEADERS)
      get_target_property(_reused ${_target} PRECOMPILE_HEADERS_REUSE_FROM)
      if(NOT _own AND NOT _reused)
        list(APPEND _candidates_libraries ${_target})
      endif()
    endif()
  endforeach()
  foreach(_kind IN ITEMS tests libraries)
    foreach(_target IN LISTS _candidates_${_kind})
      _ravaviza_compiles_with_widgets(${_target} _widgets)
      if(_widgets)
        list(APPEND _${_kind} ${_target})
      endif()
    endforeach()
  endforeach()

  # The holders compile an empty source: only their precompiled header is used.
  set(_empty ${CMAKE_BINARY_DIR}/ravaviza_qt_pch.cpp)
  if(NOT EXISTS ${_empty})
    file(WRITE ${_empty} "")
  endif()
  if(_libraries)
    add_library(ravaviza_qt_pch OBJECT ${_empty})
    target_link_libraries(ravaviza_qt_pch PRIVATE Qt6::Widgets)
    set_target_properties(ravaviza_qt_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_precompile_headers(ravaviza_qt_pch PRIVATE ${RAVAVIZA_PCH_STD_HEADERS}
      ${RAVAVIZA_PCH_QT_HEADERS})
    foreach(_target IN LISTS _libraries)
      target_precompile_headers(${_target} REUSE_FROM ravaviza_qt_pch)
    endforeach()
  endif()
  if(_tests)
    add_library(ravaviza_test_qt_pch OBJECT ${_empty})
    target_link_libraries(ravaviza_test_qt_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads
      Qt6::Widgets)
    _ravaviza_test_definitions(_definitions)
    target_compile_definitions(ravaviza_test_qt_pch PRIVATE ${_definitions})
    set_target_properties(ravaviza_test_qt_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
    _ravaviza_test_optimisation(ravaviza_test_qt_pch)
    target_precompile_headers(ravaviza_test_qt_pch PRIVATE ${RAVAVIZA_TEST_PCH_HEADERS}
      ${RAVAVIZA_PCH_QT_HEADERS})
    foreach(_target IN LISTS _tests)
      set_property(TARGET ${_target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ravaviza_test_qt_pch)
      add_dependencies(${_target} ravaviza_test_qt_pch)
    endforeach()
  endif()
endfunction()
