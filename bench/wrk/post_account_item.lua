-- POST /account_items/json with a body of its own per request: each wrk
-- thread counts its own codes, so no two requests send the same item.
local counter = 0
local thread_id = 0
local threads = 0

function setup(thread)
   thread:set("id", threads)
   threads = threads + 1
end

function init(args)
   thread_id = id
end

function request()
   counter = counter + 1
   local body = string.format(
      '{"id":0,"year":2026,"code":%d,"name":"write %d-%d","category":1,"color":"#a0b1c2"}',
      thread_id * 100000000 + counter, thread_id, counter)
   return wrk.format("POST", "/account_items/json", {["Content-Type"] = "application/json"}, body)
end
