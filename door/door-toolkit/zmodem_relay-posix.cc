// Placeholder until the relay lands.
#include "door/door-toolkit/zmodem_relay.h"

ProgramResult SendZmodemOverLine(Line&, Clock&, const ZmodemSend&, const std::string&) {
  ProgramResult result;
  result.error = "Zmodem relay not built yet";
  return result;
}
