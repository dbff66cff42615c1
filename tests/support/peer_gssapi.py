"""The test peer's side of integrated login: a GSSAPI acceptor (SPNEGO over Kerberos) that checks
the client's tokens with a keytab, the way SQL Server checks them with its service account's keys.

Nothing is accepted on trust: a token that does not verify against the keytab is refused.

    state = {"keytab": "/path/to/service.keytab"}       # one dict per connection
    reply, complete, detail = accept_sspi(state, token)

`reply` is the token to send back (an SSPI token, 0xED) or None; `complete` tells whether the
client is authenticated, and then `detail` is the client's principal ("alice@REALM"). When the
token is refused, `reply` is None, `complete` is False and `detail` is the error text. When more
tokens are needed, `reply` holds the next server token and `detail` is None.

The optional key "spn" restricts the acceptor to that service principal (otherwise any principal
of the keytab is accepted, as a service account with several SPNs does).
"""


class SspiAcceptor:
    def __init__(self, keytab, spn=None):
        self.keytab = keytab
        self.spn = spn
        self.context = None
        self.failed = None

    def step(self, token):
        if self.failed is not None:
            return None, False, self.failed
        try:
            import gssapi  # imported here so that peers without integrated login don't need it
        except ImportError as e:
            return self._fail(f"python3-gssapi is missing: {e}")
        try:
            if self.context is None:
                if not self.keytab:
                    return self._fail("no keytab configured for integrated login")
                name = None
                if self.spn:
                    name = gssapi.Name(self.spn, gssapi.NameType.kerberos_principal)
                creds = gssapi.Credentials(name=name, usage="accept", store={"keytab": self.keytab})
                self.context = gssapi.SecurityContext(creds=creds, usage="accept")
            reply = self.context.step(bytes(token))
            if self.context.complete:
                return reply if reply else None, True, str(self.context.initiator_name)
            if not reply:
                return self._fail("the security context needs a token but produced none")
            return reply, False, None
        except gssapi.exceptions.GSSError as e:
            return self._fail(" ".join(e.gen_message().split()))

    def _fail(self, text):
        self.failed = text
        self.context = None
        return None, False, text


def accept_sspi(state, token_bytes):
    """One step of the server side; `state` is a dict kept for the connection (see module doc)."""
    acceptor = state.get("_sspi_acceptor")
    if acceptor is None:
        acceptor = SspiAcceptor(state.get("keytab"), state.get("spn"))
        state["_sspi_acceptor"] = acceptor
    return acceptor.step(token_bytes)


def main(argv):
    """Line driver for tests of the client side: `peer_gssapi.py KEYTAB [SPN]`; each stdin line is a
    client token in hex, each answer is "continue HEX", "complete HEX PRINCIPAL" (HEX is "-" when
    there is no token) or "refused TEXT"."""
    import sys

    state = {"keytab": argv[1], "spn": argv[2] if len(argv) > 2 else None}
    for line in sys.stdin:
        try:
            token = bytes.fromhex(line.strip())
        except ValueError:
            print("refused the token is not hex", flush=True)
            continue
        reply, complete, detail = accept_sspi(state, token)
        if complete:
            print(f"complete {reply.hex() if reply else '-'} {detail}", flush=True)
        elif reply is not None:
            print(f"continue {reply.hex()}", flush=True)
        else:
            print(f"refused {detail}", flush=True)
    return 0


if __name__ == "__main__":
    import sys

    sys.exit(main(sys.argv))
