// bench_queue_fill URL QUEUE N: publishes N valid readings to QUEUE through the
// default exchange, transient (delivery mode 1) so that loading is quick.
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 4) bench::Die("usage: bench_queue_fill URL QUEUE N");
  const long n = bench::ParseCount(argv[3]);
  amqp_connection_state_t conn = bench::Connect(argv[1], argv[2]);
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("application/json");
  props.delivery_mode = 1;
  for (long i = 0; i < n; ++i) {
    std::string body = bench::Reading(i);
    int status = amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(argv[2]), 0, 0, &props,
                                    amqp_bytes_t{body.size(), body.data()});
    if (status != AMQP_STATUS_OK) bench::Die(amqp_error_string2(status));
  }
  bench::Close(conn);
  return 0;
}
