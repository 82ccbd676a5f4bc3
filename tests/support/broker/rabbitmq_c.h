// librabbitmq's C API, from wherever the installed version keeps it: 0.11
// (Debian 12) has its headers at the top of the include path; 0.15 (Debian
// 13) has them under rabbitmq-c/ and warns at the old names, which a build
// with warnings as errors does not survive.
#pragma once

#if __has_include(<rabbitmq-c/amqp.h>)
#include <rabbitmq-c/amqp.h>
#include <rabbitmq-c/ssl_socket.h>
#include <rabbitmq-c/tcp_socket.h>
#else
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#endif
