"""S3 PutObject and STS GetCallerIdentity against the local peers, through
the test-only hooks until a public method uses them."""
import pytest

import quorvel

import _quorvel_testhooks as th


@pytest.mark.parametrize(
    "bucket,key",
    [
        ("quorvel-artifacts", "images/demo/artifact.zip"),
        ("quorvel.artifacts.dotted", "my dir/artifact.zip"),
        ("quorvel-artifacts", "/lead//double/trail/"),
        ("quorvel-artifacts", "caf\u00e9+1/artifact.zip"),
    ],
)
def test_put_object_stores_the_bytes_under_the_exact_key(aws_env, s3, bucket, key):
    th.put_object("us-east-1", bucket, key, b"PK\x03\x04 artifact")
    stored = s3.object(bucket, key)
    assert stored.body == b"PK\x03\x04 artifact" and stored.content_type == "application/zip"
    seen = s3.last("PutObject")
    assert seen.signature.ok and seen.method == "PUT"
    assert seen.header("x-amz-content-sha256")


@pytest.mark.parametrize(
    "bucket,cls,message",
    [
        ("no-such-bucket", quorvel.PreconditionError,
         "PutObject s3://no-such-bucket/k failed with HTTP 404: NoSuchBucket: The specified bucket does not exist. "
         "The bucket does not exist in this account and region."),
        ("quorvel-artifacts-eu", quorvel.PreconditionError, None),
    ],
)
def test_put_object_refusals(aws_env, s3, bucket, cls, message):
    with pytest.raises(cls) as caught:
        th.put_object("us-east-1", bucket, "k", b"x")
    if message:
        assert str(caught.value) == message
    else:
        assert "The bucket is in another region (eu-west-1). The artifact bucket must be in the sandbox's region" in str(caught.value)


def test_put_object_classifies_a_scripted_403_and_retries_a_slowdown(aws_env, s3):
    s3.reply("PutObject", 403, body=b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>")
    with pytest.raises(quorvel.CredentialsError) as caught:
        th.put_object("us-east-1", "quorvel-artifacts", "k", b"x")
    assert str(caught.value) == (
        "PutObject s3://quorvel-artifacts/k failed with HTTP 403: AccessDenied: Access Denied. The identity is not "
        "allowed this call: an upload needs s3:PutObject on the bucket and key prefix."
    )
    s3.reply("PutObject", 503, body=b"<Error><Code>SlowDown</Code><Message>Reduce</Message></Error>", times=2)
    th.put_object("us-east-1", "quorvel-artifacts", "k2", b"y")
    assert s3.object("quorvel-artifacts", "k2").body == b"y"


def test_a_bucket_that_is_no_dns_name_is_refused_before_any_request(aws_env, s3):
    with pytest.raises(quorvel.InvalidArgError):
        th.put_object("us-east-1", "bad_bucket/../x", "k", b"x")
    assert s3.requests == []


def test_get_caller_identity(aws_env, sts):
    assert th.get_caller_identity("us-east-1") == aws_env.key.account
    aws_env.use_key(aws_env.store.other)
    assert th.get_caller_identity("us-east-1") == "210987654321"
    assert sts.last("GetCallerIdentity").signature.ok


@pytest.mark.parametrize(
    "body",
    [
        b"<GetCallerIdentityResponse><GetCallerIdentityResult><Account>12345678901</Account></GetCallerIdentityResult></GetCallerIdentityResponse>",
        b"<GetCallerIdentityResponse><GetCallerIdentityResult><Account>12345678901x</Account></GetCallerIdentityResult></GetCallerIdentityResponse>",
        b"<GetCallerIdentityResponse/>",
    ],
)
def test_get_caller_identity_without_a_twelve_digit_account(aws_env, sts, body):
    sts.reply("GetCallerIdentity", 200, body=body)
    with pytest.raises(quorvel.PlatformError) as caught:
        th.get_caller_identity("us-east-1")
    assert str(caught.value) == "GetCallerIdentity answered 200 with no twelve-digit Account: " + body.decode()[:512]


def test_get_caller_identity_failures_explain_the_identity(aws_env, sts):
    sts.reply("GetCallerIdentity", 403, body=b"<ErrorResponse><Error><Code>InvalidClientTokenId</Code><Message>The security token included in the request is invalid.</Message></Error></ErrorResponse>")
    with pytest.raises(quorvel.CredentialsError) as caught:
        th.get_caller_identity("us-east-1")
    text = str(caught.value)
    assert text.startswith("GetCallerIdentity failed with HTTP 403: InvalidClientTokenId: The security token included in the request is invalid.. The identity was refused")
    assert "s3:PutObject" not in text


def test_credentials_failures_are_not_retried(aws_env, sts):
    aws_env.without_static_key()
    aws_env.set("AWS_PROFILE", "missing")
    with pytest.raises(quorvel.CredentialsError) as caught:
        th.get_caller_identity("us-east-1")
    assert str(caught.value).startswith("could not resolve credentials for GetCallerIdentity: ")
    assert str(caught.value).endswith(". Waiting will not fix this \u2014 the identity is wrong or absent.")
    assert sts.requests == []
