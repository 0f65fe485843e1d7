# Talks to an agent with python3-consul, a client written for the real agent, and prints what
# it understood as JSON: the fake agent must answer as the real one does for it to work.
import json
import sys

import consul

host, port, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
c = consul.Consul(host=host, port=port, token=token)
check = consul.Check.http("http://127.0.0.1:1/ping", interval="5s", timeout="1s", deregister="1m")
c.agent.service.register("py-group", service_id="py-1", address="10.0.0.7", port=7001,
                         tags=["version-1"], check=check)
c.agent.service.register("py-group", service_id="py-2", address="10.0.0.8", port=7002)
out = {}
_, out["catalog"] = c.catalog.service("py-group")
_, out["tagged"] = c.catalog.service("py-group", tag="version-1")
_, out["health"] = c.health.service("py-group")
_, kv = c.kv.get("sip/whitelist")
out["kv"] = kv["Value"].decode() if kv else None
_, out["missing_kv"] = c.kv.get("no/such/key")
out["catalog_deregistered"] = c.catalog.deregister("fake-node", service_id="py-1")
out["catalog_deregistered_2"] = c.catalog.deregister("fake-node", service_id="py-2")
_, out["after"] = c.catalog.service("py-group")
print(json.dumps(out))
