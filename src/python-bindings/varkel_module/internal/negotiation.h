// Negotiation sessions with a job-queue daemon (negotiation.cpp):
// Tovrin.negotiate opens one, TovrinNegotiate and ResourceRequestIterator
// are the Python objects that run it.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_NEGOTIATION_H
#define PYTHON_BINDINGS_VARKEL_MODULE_NEGOTIATION_H

#include <boost/python/object.hpp>

#include <string>

// Opens a session for the owner's requests with the daemon at address; the
// returned TovrinNegotiate keeps `parent` (the Tovrin) alive.
boost::python::object OpenNegotiation(boost::python::object parent, const std::string& address,
                                      const std::string& owner, boost::python::object ad);

// Registers TovrinNegotiate and ResourceRequestIterator (the job-queue
// registrar calls it).
void RegisterNegotiation();

#endif
