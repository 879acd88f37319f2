#!/bin/sh
# Runs a link command of a static program, with its status, and keeps out
# the one warning that glibc gives for GoogleTest: that a static program's
# getaddrinfo needs glibc's shared libraries at run time. Only GoogleTest's
# streaming of results to a socket (--gtest_stream_result_to) calls it, and
# no test run uses that. Every other line of the linker's passes.
exec 3>&1
status=$({ { "$@" 2>&1 4>&-; echo $? >&4; } | sed "/in function \`testing::internal::StreamingListener::SocketWriter::MakeConnection()':\$/{
N
/warning: Using 'getaddrinfo' in statically linked applications/d
}" >&3; } 4>&1)
exit "$status"
