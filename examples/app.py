"""Quillon example application: a small members/posts/roles database.

Runs on an SQLite file (the embedded default).  The blocking half registers
the blocking SQLite connector with the facade, declares related models
(one-to-many, one-to-one and many-to-many), creates their tables and uses
the executor API: save, bulk insert, filtered queries, eager loading,
update, delete and transaction blocks.  The facade is made once per process,
so the awaited half runs the same kind of work in a second process with the
asyncio connector, some of it in one transaction block shared by tasks.  Back in the first process, the last part fills a table
with generated rows and reads query results page by page.

    python examples/app.py [database-file]

On MySQL/MariaDB, the awaited half alone (tables created when missing):

    python examples/app.py --mysql host:port/database user password

On PostgreSQL, the same awaited half, the server given as a connection
string (a postgresql:// URL or key=value settings):

    python examples/app.py --postgres postgresql://user:password@host:port/database
"""

import asyncio
import os
import subprocess
import sys
import tempfile

from Quillon.DB.DB import DB
from Quillon.Model.Columns import (
    BoolProperty,
    FloatProperty,
    ForeignKey,
    ForeignType,
    IntProperty,
    JsonProperty,
    StrProperty,
    auto_increment,
)
from Quillon.Model.Entity import Entity


# ---------------------------------------------------------------------------
# Models
# ---------------------------------------------------------------------------

class Post(Entity):
    id = IntProperty(pk=True, default=auto_increment)
    authorId = IntProperty()
    title = StrProperty(Null=False)
    rating = FloatProperty(typeArgs=(4, 1), default=0.0)


class Badge(Entity):
    id = IntProperty(pk=True, default=auto_increment)
    label = StrProperty(Null=False)


class Profile(Entity):
    id = IntProperty(pk=True, default=auto_increment)
    memberId = IntProperty()
    settings = JsonProperty(default=None)


class Member(Entity):
    id = IntProperty(pk=True, default=auto_increment)
    name = StrProperty(Null=False)
    age = IntProperty(default=0)
    active = BoolProperty(default=True)
    posts = ForeignKey(Post, ForeignType.ONE_TO_MANY, targetBindCol=Post.authorId)
    profile = ForeignKey(Profile, ForeignType.ONE_TO_ONE, targetBindCol=Profile.memberId)
    badges = ForeignKey(Badge, ForeignType.MANY_TO_MANY)


def show(title, rows):
    print(title)
    for row in rows:
        print("   ", dict(row))


# ---------------------------------------------------------------------------
# Blocking
# ---------------------------------------------------------------------------

def blocking_part(path):
    from Quillon.DB.Connector import Sqlite3Connector
    from Quillon.DB.utils import transaction

    DB.create(connector=Sqlite3Connector(path, showLog=False)).GenerateTable()
    print("tables:", DB.getInstance().connector.getTableNameList())

    members = Member.getExecutor()
    ann = Member(name="Ann", age=34)
    members.save(ann)  # the new key is stored in the row
    added = members.insertMany([Member(name=n, age=a) for n, a in [("Bob", 19), ("Cy", 52), ("Di", 27)]])
    print(f"saved Ann with id {ann.id}, then {added} more members in one statement")

    posts = Post.getExecutor()
    posts.insertMany([Post(authorId=ann.id, title="Hello", rating=4.5), Post(authorId=ann.id, title="Again")])
    Profile.getExecutor().save(Profile(memberId=ann.id, settings={"theme": "dark"}))
    badges = Badge.getExecutor()
    for label in ("founder", "writer"):
        badge = Badge(label=label)
        badges.save(badge)
        DB.getInstance().executeSql(
            "insert into member_badge (member_id, badge_id) values (%s, %s)", args=(ann.id, badge.id)
        )

    show("adults, oldest first:", members.find(Member.age >= 21, orderBy="age DESC"))
    show("names starting with B or D:", members.find(Member.name.startsWith("B") | Member.name.startsWith("D")))
    print("members over 30:", members.count(Member.age > 30), "| anyone named Eve:", members.exists(Member.name == "Eve"))

    loaded = members.get(ann.id, loadForeign=True)
    print("Ann with relations:")
    print("    posts:", [p.title for p in loaded.posts])
    print("    profile:", loaded.profile.settings)
    print("    badges:", sorted(b.label for b in loaded.badges))

    bob = members.first(Member.name == "Bob")
    bob.age = 20
    members.update(bob)
    members.updateWhere(Member.age > 50, {"active": False})
    members.deleteWhere(Member.name == "Di")
    show("after update and delete:", members.find(orderBy=Member.id))

    try:
        with transaction() as block:
            members.save(Member(name="Temp"))
            block.onCommit(lambda: print("never printed: the block rolls back"))
            raise RuntimeError("changed my mind")
    except RuntimeError:
        pass
    print("rolled-back transaction left", members.count(Member.name == "Temp"), "rows named Temp")


# ---------------------------------------------------------------------------
# Awaited
# ---------------------------------------------------------------------------

async def awaited_work():
    from Quillon.DB.utils import transaction

    members = Member.getExecutor()
    eve = Member(name="Eve", age=41)
    # One transaction block: the tasks it starts write in it too, and all of
    # it is stored when the block ends (or none of it, had anything raised).
    async with transaction() as block:
        await members.save(eve)
        await asyncio.gather(
            members.insertMany([Member(name="Fay", age=23), Member(name="Gus", age=65)]),
            Post.getExecutor().save(Post(authorId=eve.id, title="Async hello")),
        )
        block.onCommit(lambda: print("awaited: Eve, Fay, Gus and Eve's post stored together"))
    rows = await members.find(Member.age > 40, orderBy=Member.name, loadForeign=True)
    print("awaited: members over 40 with their posts:")
    for row in rows:
        print("   ", row.name, [p.title for p in row.posts])
    print("awaited: total members:", await members.count())


def awaited_part(path):
    from Quillon.DB.Connector import AioSqliteConnector

    async def main():
        # Made inside the running loop, the connector is usable at once.
        connector = AioSqliteConnector(asyncio.get_running_loop(), path=path)
        DB.create(connector=connector)
        # Each asyncio task runs on a connection of its own and is one
        # transaction, committed before the task is done.
        await asyncio.create_task(awaited_work())
        await connector.close()

    asyncio.run(main())


def mysql_part(address, user, password):
    from Quillon.DB.Connector import AioMysqlConnector

    import warnings

    # MySQL keeps its own name for a primary key and says so for each table.
    warnings.filterwarnings("ignore", message="Name '.*' ignored for PRIMARY key")
    hostport, _, database = address.partition("/")
    host, _, port = hostport.partition(":")
    loop = asyncio.new_event_loop()
    # The keywords are the pool settings; the pool exists when this returns.
    connector = AioMysqlConnector(
        loop, host=host or "127.0.0.1", port=int(port or 3306), user=user, password=password, db=database,
        autocommit=False,
    )
    DB.create(connector=connector).GenerateTable()  # the loop is not running yet: runs to the end
    print("tables:", sorted(loop.run_until_complete(connector.getTableNameList())))
    loop.run_until_complete(awaited_work())
    loop.run_until_complete(connector.close())
    loop.close()


def postgres_part(dsn):
    from Quillon.DB.Connector import AioPostgresConnector

    async def main():
        # psycopg's connection string; the pool is made while the loop runs
        # and the first operation waits for it.
        connector = AioPostgresConnector(asyncio.get_running_loop(), conninfo=dsn)
        DB.create(connector=connector)
        from Quillon.Ext import generate_table

        await generate_table()
        print("tables:", sorted(await connector.getTableNameList()))
        await asyncio.create_task(awaited_work())
        await connector.close()

    asyncio.run(main())


# ---------------------------------------------------------------------------
# Seeding and paging
# ---------------------------------------------------------------------------

def seeding_and_paging_part():
    from Quillon.Ext.Paging import Paging
    from Quillon.Ext.Seeder import GeneratorRunner, data_task

    class Reader(Entity):
        id = IntProperty(pk=True, default=auto_increment)
        name = StrProperty()
        age = IntProperty()

    db = DB.getInstance()
    db.executeSql("create table if not exists reader(id integer primary key autoincrement, name text, age int)")

    # The generator is called with the row number as `time`; the runner saves
    # each task's rows in one transaction.
    @data_task(Reader, count=23)
    def readers(time):
        return Reader(name="reader %d" % time, age=15 + time * 3 % 40)

    GeneratorRunner(progress=True).run()

    pager = Paging(Reader, page=1, pageSize=5).filter(Reader.age >= 18).orderBy("age desc", "id")
    page = pager.execute()
    print(f"paging: {page.total} adult readers on {page.totalPage} pages of {page.pageSize}")
    while page.content:
        print(f"    page {page.page}:", ", ".join(f"{r.name} ({r.age})" for r in page.content))
        page = pager.setPage(page.page + 1).execute()

    page = Paging(Member, pageSize=2).filter(Member.age > 30).orderBy("id").findForeign().execute()
    print("paging: members over 30 with their posts, first page:")
    for row in page.content:
        print("   ", row.name, [p.title for p in row.posts])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--mysql":
        if len(sys.argv) != 5:
            sys.exit("usage: python examples/app.py --mysql host:port/database user password")
        mysql_part(*sys.argv[2:5])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--postgres":
        if len(sys.argv) != 3:
            sys.exit("usage: python examples/app.py --postgres postgresql://user:password@host:port/database")
        postgres_part(sys.argv[2])
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--awaited":
        awaited_part(sys.argv[2])
        return
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.mkdtemp(prefix="quillon-"), "example.db")
    print("database file:", path)
    blocking_part(path)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--awaited", path], check=True)
    seeding_and_paging_part()


if __name__ == "__main__":
    main()
