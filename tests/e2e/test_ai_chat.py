"""The assistant's conversations and jobs as the browser sees them."""


def test_conversations_and_messages(server):
    bare = server.call("ai_conversation_create")
    assert bare["title"] == ""
    assert bare["scope"] == {"scope": {"sessionId": None, "tabId": None, "connId": None, "assetId": None}}
    assert bare["createdAt"] == bare["updatedAt"]
    scoped = server.call("ai_conversation_create", {"title": "  排查 ", "scope": {"sessionId": "S1"}})
    assert scoped["title"] == "  排查 "
    assert scoped["scope"]["scope"] == {"sessionId": "S1", "tabId": None, "connId": None, "assetId": None}

    listed = [c["id"] for c in server.call("ai_conversation_list")]
    assert set(listed) == {bare["id"], scoped["id"]}
    assert server.call("ai_messages", {"conversation_id": bare["id"]}) == []
    assert server.call("ai_messages", {"conversationId": "nope"}) == []
    missing = server.rpc("ai_messages", {})
    assert missing["error"]["code"] == "bad_param"

    assert server.call("ai_conversation_delete", {"id": bare["id"]}) is None
    assert server.call("ai_conversation_delete", {"id": "never-was"}) is None
    assert [c["id"] for c in server.call("ai_conversation_list")] == [scoped["id"]]


def test_unknown_jobs_are_not_found(server):
    for cmd, args in [("ai_cancel", {"jobId": "J1"}), ("ai_confirm", {"job_id": "J1", "decision": "allow"})]:
        err = server.rpc(cmd, args)["error"]
        assert (err["code"], err["message"]) == ("not_found", "未找到: AI 任务 J1")
