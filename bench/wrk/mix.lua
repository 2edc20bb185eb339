-- Nine reads of the 20 account items of 2024 to one write of a new item.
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
   if counter % 10 ~= 0 then
      return wrk.format("GET", "/account_items/json?year=2024")
   end
   local body = string.format(
      '{"id":0,"year":2027,"code":%d,"name":"mix %d-%d","category":2,"color":"#a0b1c2"}',
      thread_id * 100000000 + counter, thread_id, counter)
   return wrk.format("POST", "/account_items/json", {["Content-Type"] = "application/json"}, body)
end
